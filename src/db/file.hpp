// Where the database lives on disk: the file that a path or a "file:" URI names, as SQLite will
// open it, so that the file can be made private before SQLite first creates it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace zelk::db {

// The file that `path` names: a URI's path (its authority empty or "localhost", its percent escapes
// decoded) or the path itself, followed to the end of any symbolic links, so a dangling link gives
// the file it would make. None for an in-memory or a temporary database. A URI that names another
// host, or whose path holds a NUL, is an invalid path.
sql::DbResult<std::optional<std::string>> database_file(std::string_view path);

}  // namespace zelk::db
