// Where a path really leads, looked up one entry at a time as the kernel does, and the one way the
// daemon makes the folders on the way to its files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelk {

// The mode of a folder made here, less the umask: others never write in it whatever the umask. The
// daemon's own umask also takes the group's write (os::prepare_daemon_process); the group keeps
// its way in, for the socket is the group's as well.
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

// Why a folder or a link met on the way is unsafe for the user `uid`, or none: it must be owned by
// that user or by root, and nobody else may write in a folder unless it is sticky (as /tmp is).
std::optional<std::string> entry_fault(const struct stat& st, uid_t uid);

// Looks `path` up as the kernel will, making each folder still missing with kFolderMode when
// `make`; every folder and link met, one that stood there already or that another user slipped in
// just before the daemon's own, must pass entry_fault. With `ends_in_folder` the entry at `path` is
// a folder too. Gives the real path; the error names the entry and the reason ("unsafe folder …",
// "unsafe link …").
Result<std::string, std::string> prepare_path(const std::string& path, uid_t uid, bool ends_in_folder,
                                              bool make);

}  // namespace zelk
