// Where a path really leads, looked up one entry at a time as the kernel does, and the one way the
// daemon makes the folders on the way to its files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelk {

// The mode of a folder made here, less the umask: others never write in it whatever the umask, and
// the group keeps the bits it has always had (the socket is the group's as well).
inline constexpr mode_t kFolderMode = 0775;

// Sees each folder and each symbolic link that a lookup meets, with what lstat says of it; an error
// ends the lookup.
using EntryCheck = std::function<Result<void, std::string>(const std::string& path, const struct stat& st)>;

struct Lookup {
  bool make = false;            // make each missing folder, with kFolderMode, rather than stop there
  bool ends_in_folder = false;  // the last entry is a folder too; else it is a file, never made
  EntryCheck check;             // called for "/" and every folder and link met, once it exists
};

struct Resolved {
  std::string path;  // the real path where the lookup leads; what lies past a stop is kept as written
  int stopped = 0;   // the system error that ended the lookup short of its end, or 0
};

// Looks `path` up one entry at a time (a relative one from the working folder): a link, wherever it
// stands, is followed from the real folder that holds it, so ".." in its target means what it means
// to the kernel. A lookup stops short at an entry that is missing (unless it is made), is no folder
// or cannot be made or read; whoever then opens the path meets the same error. The only error is a
// check's refusal.
Result<Resolved, std::string> look_up(std::string_view path, const Lookup& how = {});

// Makes `path` and each folder still missing on the way to it, each with kFolderMode; the error is
// the system error that prevents it.
Result<void, int> make_folders(std::string_view path);

}  // namespace zelk
