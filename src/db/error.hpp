// The store's error: a database failure, a file system failure or a path that cannot be used.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::db {

struct DbError {
  enum class Kind : std::uint8_t { Database, Io, InvalidPath };

  Kind kind = Kind::Database;
  std::string message;

  static DbError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static DbError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static DbError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }

  // "Database error: …", "IO error: …" or "Invalid path: …".
  std::string text() const;
};

}  // namespace zelk::db
