#!/usr/bin/env bash
# Builds the release binary when needed and replaces this shell with it, passing the options on.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
(
  cd "$here"
  tools/install-deps
  [ -f build/release/build.ninja ] || cmake --preset release -DZELK_TESTS=OFF >/dev/null
  cmake --build --preset release --target zelk_proc_server >/dev/null
)
exec "$here/build/release/zelk_proc_server" "$@"
