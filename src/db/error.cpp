/*
 * Puts the prefix of the error's kind before its message; an unlisted kind gives the message
 * alone.
 */
#include "db/error.hpp"

namespace zelk::db {

std::string DbError::text() const {
  switch (kind) {
    case Kind::Database: return "Database error: " + message;
    case Kind::Io: return "IO error: " + message;
    case Kind::InvalidPath: return "Invalid path: " + message;
  }
  return message;
}

}  // namespace zelk::db
