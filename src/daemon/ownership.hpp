// The checks that no other user can reach what the daemon keeps: the folders and links on the way
// to the database, the socket and the logs (prepare_path, in base/folders.hpp), and the database
// file. They run before the daemon writes anything, so a folder or a link that another user made
// beforehand (in a shared /tmp, say) is refused rather than used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/folders.hpp"
#include "base/result.hpp"

namespace zelk::daemon {

// The file at `path`, when it exists, must be owned by `uid`: another user's file could be read,
// or replaced, by that user.
Result<void, std::string> check_file_owner(const std::string& path, uid_t uid);

}  // namespace zelk::daemon
