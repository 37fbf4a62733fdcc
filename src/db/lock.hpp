// Holding a database for the life of the daemon: an advisory lock on a file beside it, taken before
// anything is written, so that a second daemon on the same database is refused instead of sharing
// the store.
#pragma once

#include <string>

#include "base/result.hpp"
#include "os/fd.hpp"

namespace zelk::db {

// The lock, released when its owner goes (or the process ends, however it ends).
class DbLock {
 public:
  explicit DbLock(os::Fd file) : file_(std::move(file)) {}

 private:
  os::Fd file_;
};

// Locks "<db_path>.lock", beside the database file that `db_path` names, making its folder when
// missing. "database {db_path} is in use by another daemon" while another process holds it, "unsafe
// lock file …" when another user owns the lock file; a system error as its text.
Result<DbLock, std::string> lock_database(const std::string& db_path);

}  // namespace zelk::db
