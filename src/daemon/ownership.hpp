// The checks that no other user can reach what the daemon keeps: the folders on the way to the
// database, the socket and the logs, and the database file. They run before the daemon writes
// anything, so a folder that another user made beforehand (in a shared /tmp, say) is refused
// rather than used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.hpp"

namespace zelk::daemon {

// Why a folder that exists is unsafe for the user `uid`, or none: it must be owned by that user or
// by root, and nobody else may write in it unless it is sticky (as /tmp is).
std::optional<std::string> folder_fault(const struct stat& st, uid_t uid);

// Checks every folder that exists on the way to `path`, the links along it followed, and with
// `inclusive` the one at `path` too. Folders still missing are made by the daemon itself later.
// The error names the folder and the reason.
Result<void, std::string> check_folders_to(const std::string& path, uid_t uid, bool inclusive = false);

// The file at `path`, when it exists, must be owned by `uid`: another user's file could be read,
// or replaced, by that user.
Result<void, std::string> check_file_owner(const std::string& path, uid_t uid);

}  // namespace zelk::daemon
