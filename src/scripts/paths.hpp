// Where scripts live and how a script path from a request becomes a file path: the user's scripts
// folder, the read-only example folder beside the program, and the rules that keep every resolved
// path inside its root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::scripts {

// HOME followed by "/zelk/cfg/proc", or "/tmp/zelk/cfg/proc" when HOME is unset or not UTF-8.
std::string user_scripts_dir();

// ZELK_PROC_EXAMPLES_DIR when it names a folder, else the first "examples/rhai" folder found
// walking up from the running program's folder; none when there is neither.
std::optional<std::string> examples_dir();

// Whether the last component of a path may be a symbolic link that leads out of the root: reading
// and writing go through it, so it must stay inside; removing takes the link itself.
enum class LastLink { Follow, Keep };

// `root` joined with `rel_path`, or none when the result would leave the root: a path with ".."
// anywhere, an absolute path, a NUL byte, or a symbolic link (in any existing component) that
// leads outside. The path need not exist. With `LastLink::Keep` the path comes without "."
// components or a trailing "/", so it names the last entry itself.
std::optional<std::string> resolve_under(const std::string& root, std::string_view rel_path,
                                         LastLink last = LastLink::Follow);

// `root` joined with `rel_path` for reading and running only: what resolve_under gives, or else a
// script (by its name) that a symbolic link on the way leads out of the root to, as the listing
// and the scanner follow a folder linked in from elsewhere. A path with ".." anywhere, an absolute
// path or a NUL byte is refused all the same. None when refused.
std::optional<std::string> reachable_under(const std::string& root, std::string_view rel_path);

// Whether `rel_path` names the root itself ("", ".", "./." and the like).
bool names_root(std::string_view rel_path);

}  // namespace zelk::scripts
