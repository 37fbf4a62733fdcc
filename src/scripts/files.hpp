// The file-system calls of the scripts folder, each giving the error number on failure: reading
// and writing whole files, replacing a file in one step, moving without overwriting, listing a
// folder's names and telling folders apart for loop detection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zelk::scripts {

// An errno value; its text is os_error(code).
using Errno = int;

// The whole file. A folder fails with EISDIR; a pipe is opened without blocking, so it cannot hold
// the caller.
Result<std::string, Errno> read_file(const std::string& path);
// The whole file as UTF-8 text, or the failure's text (an os_error, or that the content is not UTF-8).
Result<std::string, std::string> read_text(const std::string& path);
// Creates or truncates the file (mode 0666 less the umask) and writes all of `content`.
Result<void, Errno> write_file(const std::string& path, const std::string& content);
// Writes `content` to a temporary file beside `path` and renames it over `path`, so a reader sees
// the old content or the new one, never a mix.
Result<void, Errno> replace_file(const std::string& path, const std::string& content);
// Renames within the file system; EEXIST when `to` exists, which is never replaced.
Result<void, Errno> move_no_replace(const std::string& from, const std::string& to);

// The entry names of a folder in listing order, without "." and "..". Names that are not valid
// UTF-8 are left out; an entry the listing cannot read ends the list with what was read.
Result<std::vector<std::string>, Errno> folder_names(const std::string& dir);

// A folder as the file system knows it, whatever path reached it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

// The folder at `path`, symbolic links followed; none when it is something else or unreadable.
std::optional<FolderId> folder_id(const std::string& path);

}  // namespace zelk::scripts
