// The checks that no other user can reach what the daemon keeps: the folders and links on the way
// to the database, the socket and the logs, and the database file. They run before the daemon writes
// anything, so a folder or a link that another user made beforehand (in a shared /tmp, say) is
// refused rather than used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.hpp"

namespace zelk::daemon {

// Why a folder or a link met on the way is unsafe for the user `uid`, or none: it must be owned by
// that user or by root, and nobody else may write in a folder unless it is sticky (as /tmp is).
std::optional<std::string> entry_fault(const struct stat& st, uid_t uid);

// Looks `path` up as the kernel will, making each folder still missing with the mode the daemon
// gives its folders; every folder and link met, one that stood there already or that another user
// slipped in just before the daemon's own, must pass entry_fault. With `ends_in_folder` the entry at
// `path` is a folder too. Gives the real path; the error names the entry and the reason.
Result<std::string, std::string> prepare_path(const std::string& path, uid_t uid, bool ends_in_folder,
                                              bool make);

// The file at `path`, when it exists, must be owned by `uid`: another user's file could be read,
// or replaced, by that user.
Result<void, std::string> check_file_owner(const std::string& path, uid_t uid);

}  // namespace zelk::daemon
