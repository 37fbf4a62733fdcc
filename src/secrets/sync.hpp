// Keeping the store's secrets in a private repository "secrets" on the forge, as the file
// secrets.toml of a local working copy: pull brings the file into context "core", push brings every
// context's secrets into the file and commits and pushes it. Both block (forge requests, git), so
// they run on the blocking pool, and one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/secrets.hpp"

namespace zelk::secrets {

// The forge base the program was built with.
std::string default_forge_base();

struct SyncSettings {
  std::string forge_base = default_forge_base();  // scheme and host of the forge's API
  // Where the forge serves its repositories to git; empty: `forge_base`. The clone URL is this, a
  // slash, the repository's full name and ".git".
  std::string git_base;
  std::string dir = default_dir();  // the working copy; empty when there is no home folder
  std::uint64_t forge_timeout_ms = 30'000;

  static std::string default_dir();
};

struct PullResult {
  std::uint64_t pulled = 0;    // file values written to the store
  std::uint64_t from_env = 0;  // values the catalogue fill took from the environment
  std::string username;
};

struct PushResult {
  std::uint64_t pushed = 0;  // secrets written into the file
  bool created_repo = false;
  std::string username;
};

// Both first set FORGE_TOKEN and FORGEJO_TOKEN of the daemon's environment to the token, where
// they stay whatever follows. The error is the text of the first step that failed; what the steps
// before it did stays done.
Result<PullResult, std::string> pull(const SyncSettings& settings, std::string_view token,
                                     const db::SecretsDb& store);
Result<PushResult, std::string> push(const SyncSettings& settings, std::string_view token,
                                     const db::SecretsDb& store);

}  // namespace zelk::secrets
