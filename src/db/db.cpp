/*
 * Opens the database and provides the operations that span several stores: the wipe, grouped reads
 * and writes, and the change stamp. The table stores share one connection, and these operations
 * use it under a detail::Hold. Store calls made inside a group take their own Hold on the same
 * connection, so the lock has to allow nesting.
 */
#include "db/db.hpp"

#include <filesystem>
#include <system_error>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "db/file.hpp"
#include "db/schema.hpp"
#include "db/shared.hpp"

namespace zelk::db {

namespace {

// The five tables in the order that the foreign keys allow; their rows are what a wipe counts.
constexpr const char* kWipeTables[] = {
    "DELETE FROM run_jobs;", "DELETE FROM runs;",    "DELETE FROM jobs;",
    "DELETE FROM services;", "DELETE FROM actions;",
};

sql::DbResult<std::int64_t> wipe(sql::Connection& conn) {
  std::int64_t deleted = 0;
  for (const char* statement : kWipeTables) {
    // The count covers the latest statement alone, so it is added up after each DELETE.
    ZELK_CHECK(conn.exec(statement));
    deleted += conn.changes();
  }
  ZELK_CHECK(conn.exec(
      "DELETE FROM sqlite_sequence WHERE name IN ('jobs','runs','services','actions','run_jobs');"));
  return deleted;
}

}  // namespace

// Members are initialised in declaration order: conn_ comes after the stores, so conn is moved
// only once they have their copies, and logs reads the member logger because log_store is already
// moved from.
Db::Db(std::string p, SharedConn conn, std::shared_ptr<logs::Logger> log_store)
    : path(std::move(p)),
      logger(std::move(log_store)),
      actions(conn),
      jobs(conn),
      runs(conn),
      services(conn),
      secrets(conn),
      logs(logger),
      conn_(std::move(conn)) {}

Result<std::shared_ptr<Db>, DbError> Db::open(const std::string& path) {
  ZELK_TRY(file, database_file(path));
  // An in-memory or temporary database names no file, so there is no folder to make.
  const auto parent = file ? std::filesystem::path(*file).parent_path() : std::filesystem::path();
  if (!parent.empty()) {
    if (auto made = make_folders(parent.string()); !made)
      return unexpected(DbError::io(os_error(made.error())));
  }
  ZELK_TRY(conn, connect(path));
  auto logger = logs::Logger::start(logs::LoggerConfig());
  if (!logger) return unexpected(DbError::database(logger.error().text()));
  auto shared = std::make_shared<detail::Shared>(std::move(conn));
  return std::make_shared<Db>(path, std::move(shared), std::move(*logger));
}

std::vector<std::uint32_t> Db::begin_drain() {
  draining_.store(true, std::memory_order_relaxed);
  return jobs.running_pids();
}

Result<std::int64_t, DbError> Db::wipe_all() {
  sql::DbResult<std::int64_t> deleted;
  {
    detail::Hold hold(*conn_);
    // A failed wipe leaves the file as it was and no transaction open.
    deleted = hold->transaction([&] { return wipe(*hold); });
  }
  if (deleted) draining_.store(false, std::memory_order_relaxed);
  return deleted;
}

void Db::read_together(const std::function<void()>& reads) const {
  detail::Hold hold(*conn_);
  const auto run = [&hold](std::string_view sql) {
    auto st = hold->cached(sql);
    return st && st->run();
  };
  // A read transaction has nothing to keep: whatever ends it, it ends.
  struct End {
    // Runs even if reads throws, and before hold is released. If BEGIN failed, neither statement
    // runs, so a transaction that was already open is left alone.
    ~End() {
      if (began && !finish("COMMIT")) finish("ROLLBACK");
    }
    const bool began;
    const decltype(run)& finish;
  } end{run("BEGIN"), run};
  reads();
}

Result<void, DbError> Db::write_together(const std::function<Result<void, DbError>()>& writes) const {
  detail::Hold hold(*conn_);
  return hold->transaction(writes);
}

Result<ChangeStamp, DbError> Db::change_stamp() const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("PRAGMA data_version"));
  ZELK_TRY(row, st.step());
  if (!row) return unexpected(DbError::database("PRAGMA data_version returned no row"));
  ZELK_TRY(version, st.integer(0));
  // Process figures are taken out of the total: 120 changes, 20 of them figures, give local = 100.
  return ChangeStamp{version, hold->total_changes() - conn_->figure_changes};
}

}  // namespace zelk::db
