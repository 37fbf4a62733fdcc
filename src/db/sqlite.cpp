#include "db/sqlite.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace zelk::db::sql {

namespace {

const char* kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

}  // namespace

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_busy_(std::exchange(other.cache_busy_, nullptr)),
      bind_rc_(other.bind_rc_),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_busy_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);  // also lets go of copies of bound values such as secrets
    *cache_busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::note_bind(int rc) {
  if (rc == SQLITE_OK || bind_rc_ != SQLITE_OK) return;
  bind_rc_ = rc;
  bind_error_ = rc == SQLITE_RANGE ? "column index out of range" : sqlite3_errstr(rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A non-null pointer even for the empty text, so that it binds '' and not NULL.
  note_bind(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

DbError Statement::error() const { return DbError::database(sqlite3_errmsg(sqlite3_db_handle(stmt_))); }

DbResult<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return unexpected(DbError::database(bind_error_));
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: {
      auto e = error();
      sqlite3_reset(stmt_);
      return unexpected(std::move(e));
    }
  }
}

DbResult<void> Statement::run() {
  while (true) {
    ZELK_TRY(row, step());
    if (!row) return {};
  }
}

DbError Statement::kind_error(int col, const char* expected) const {
  return DbError::database(fmt::format("column {} ({}) holds {}, expected {}", col,
                                       sqlite3_column_name(stmt_, col),
                                       kind_name(sqlite3_column_type(stmt_, col)), expected));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

DbResult<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return unexpected(kind_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return std::string(p ? p : "", n);
}

DbResult<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  ZELK_TRY(value, text(col));
  return std::optional<std::string>(std::move(value));
}

DbResult<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return unexpected(kind_error(col, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

DbResult<std::optional<std::int64_t>> Statement::opt_integer(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  ZELK_TRY(value, integer(col));
  return std::optional<std::int64_t>(value);
}

DbResult<std::optional<double>> Statement::opt_real(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return std::optional<double>{};
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: return std::optional<double>(sqlite3_column_double(stmt_, col));
    default: return unexpected(kind_error(col, "a real"));
  }
}

// ---- Connection -------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<std::array<Slot, kCacheSize>>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), clock_(other.clock_) {}

Connection::~Connection() {
  if (!db_) return;
  if (cache_)
    for (auto& slot : *cache_) sqlite3_finalize(slot.stmt);
  sqlite3_close_v2(db_);
}

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto e = DbError::database(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbError Connection::error() const { return DbError::database(sqlite3_errmsg(db_)); }

DbResult<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  auto e = DbError::database(message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return unexpected(std::move(e));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return unexpected(error());
  return Statement(stmt, nullptr);
}

DbResult<Statement> Connection::cached(std::string_view sql) {
  Slot* free_slot = nullptr;
  for (auto& slot : *cache_) {
    if (slot.stmt && slot.sql == sql) {
      if (slot.busy) return prepare(sql);  // the same text twice at once: the second is its own
      slot.busy = true;
      slot.used = ++clock_;
      return Statement(slot.stmt, &slot.busy);
    }
    if (!slot.busy && (!free_slot || (free_slot->stmt && (!slot.stmt || slot.used < free_slot->used))))
      free_slot = &slot;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return unexpected(error());
  if (!free_slot) return Statement(stmt, nullptr);
  // The least recently used idle slot takes the new statement.
  sqlite3_finalize(free_slot->stmt);
  free_slot->sql.assign(sql);
  free_slot->stmt = stmt;
  free_slot->used = ++clock_;
  free_slot->busy = true;
  return Statement(stmt, &free_slot->busy);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace zelk::db::sql
