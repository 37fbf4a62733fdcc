// The one connection of a Db and the lock that serialises every use of it. Each store handle holds
// a shared reference to this and nothing else; each operation takes the lock for its whole run.
#pragma once

#include <mutex>

#include "db/sqlite.hpp"

namespace zelk::db::detail {

struct Shared {
  explicit Shared(sql::Connection c) : conn(std::move(c)) {}

  // Recursive, so that Db::read_together can hold it around calls of the stores that take it too.
  std::recursive_mutex mutex;
  sql::Connection conn;
  // Rows changed by folding in process figures, which nothing derived from the tables reads: the
  // change stamp leaves them out. Guarded by `mutex`.
  std::int64_t figure_changes = 0;
};

// The lock held for one store operation, with the connection it guards.
class Hold {
 public:
  explicit Hold(Shared& shared) : lock_(shared.mutex), conn_(shared.conn) {}
  sql::Connection* operator->() const { return &conn_; }
  sql::Connection& operator*() const { return conn_; }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  sql::Connection& conn_;
};

}  // namespace zelk::db::detail
