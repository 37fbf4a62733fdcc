// The thin RAII layer over SQLite that the stores are written in: a connection with its cache of
// prepared statements, and a statement with binding by position and typed column reads. A store
// operation is then its SQL and its row mapping. Only the .cpp files of db/ include this header.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/error.hpp"

namespace zelk::db::sql {

template <class T>
using DbResult = Result<T, DbError>;

// A prepared statement. One taken from the cache is reset and unbound when it goes out of scope, so
// a failed step leaves nothing behind for the next user; any other is finalised.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool* cache_busy) : stmt_(stmt), cache_busy_(cache_busy) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binding, parameters counted from 1. A failure is kept and reported by the next step.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  // Text is bound with its length: a NUL byte inside it is kept.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // One step: true with a row to read, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end, for statements that return no rows.
  DbResult<void> run();

  // Typed reads of the current row's columns, counted from 0. A value of another kind than the
  // read takes is an error (NULL included, except for the optional reads); the optional reads
  // give absent for NULL.
  bool is_null(int col) const;
  DbResult<std::string> text(int col) const;
  DbResult<std::optional<std::string>> opt_text(int col) const;
  DbResult<std::int64_t> integer(int col) const;
  DbResult<std::optional<std::int64_t>> opt_integer(int col) const;
  // A REAL, or an integer widened.
  DbResult<std::optional<double>> opt_real(int col) const;

 private:
  sqlite3_stmt* stmt_;
  bool* cache_busy_;  // the cache slot's flag, or null for a statement of its own
  int bind_rc_ = SQLITE_OK;
  std::string bind_error_;

  void note_bind(int rc);
  DbError kind_error(int col, const char* expected) const;
  DbError error() const;
};

// One connection. Not thread safe: the caller holds the lock that guards it.
class Connection {
 public:
  static DbResult<Connection> open(const std::string& path, int flags);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Runs a text of several statements in order, stopping at the first that fails.
  DbResult<void> exec(const char* sql);
  // A statement prepared for this call only.
  DbResult<Statement> prepare(std::string_view sql);
  // A statement kept prepared in the connection's cache, keyed by its text.
  DbResult<Statement> cached(std::string_view sql);

  // Runs `work` (giving a DbResult) in one transaction: committed when it succeeds, rolled back
  // when it or the commit fails, so that no transaction is left open either way.
  template <class Work>
  auto transaction(Work&& work) -> decltype(work()) {
    ZELK_CHECK(exec("BEGIN;"));
    auto done = work();
    if (done) {
      if (auto committed = exec("COMMIT;"); !committed) done = unexpected(committed.error());
    }
    if (!done && !sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK;");
    return done;
  }

  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  DbError error() const;

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t used = 0;
    bool busy = false;
  };
  static constexpr std::size_t kCacheSize = 32;

  explicit Connection(sqlite3* db);

  sqlite3* db_;
  std::unique_ptr<std::array<Slot, kCacheSize>> cache_;
  std::uint64_t clock_ = 0;
};

}  // namespace zelk::db::sql
