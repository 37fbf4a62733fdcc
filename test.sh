#!/usr/bin/env bash
# Installs what is missing, builds the tests with the given preset (default "debug") and runs them in parallel.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-debug}"
tools/install-deps
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset "$preset" -DZELK_WERROR=$werror -DZELK_TESTS=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
