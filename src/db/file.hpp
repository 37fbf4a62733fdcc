// Where the database lives on disk: the file that a path or a "file:" URI names, as SQLite will
// open it, so that the file can be made private before SQLite first creates it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace zelk::db {

// The file that `path` names, as written: a URI's path (its authority empty or "localhost" in any
// case, its percent escapes decoded) or the path itself. None for an in-memory or a temporary
// database. A URI that names another host, whose path holds a NUL, or that asks for the mode of
// another file ("modeof", which SQLite would give the database and its companions in place of
// 0600), is an invalid path.
sql::DbResult<std::optional<std::string>> named_file(std::string_view path);

// `path` as SQLite reads it: the same, with a URI's "localhost" written in lower case, the only case
// that SQLite knows.
std::string sqlite_name(std::string_view path);

// The real path of that file, every link on the way followed as the kernel follows it, so a
// dangling link gives the file that opening it would make.
sql::DbResult<std::optional<std::string>> database_file(std::string_view path);

}  // namespace zelk::db
