// The database handle: one SQLite file with one connection behind one lock, the per-table store
// handles that all work on it, the log store that opening starts, and the draining flag of a full
// wipe. It is opened once and shared by reference counting with every task that needs the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/definitions.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"
#include "db/jobs.hpp"
#include "db/logs_db.hpp"
#include "db/runs.hpp"
#include "db/secrets.hpp"
#include "logs/logger.hpp"

namespace zelk::db {

// What a caller needs to tell whether the database changed since it last looked: commits of other
// connections move `external`, writes of this one move `local` (all but the process figures, which
// no derived work reads). Comparing two stamps costs one cheap statement and no table read.
struct ChangeStamp {
  std::int64_t external = 0;
  std::int64_t local = 0;
  bool operator==(const ChangeStamp&) const = default;
};

class Db {
 public:
  // Creates the parent folder of the file that `path` names (a path, a "file:" URI, or a link to
  // either), opens or creates the file (mode 0600, and so its -wal and -shm files), ensures the
  // schema and starts the log store.
  static Result<std::shared_ptr<Db>, DbError> open(const std::string& path);

  Db(std::string path, SharedConn conn, std::shared_ptr<logs::Logger> logger);

  // The path given to open.
  const std::string path;
  // The log store that keeps job output; it stops when its last holder lets go.
  std::shared_ptr<logs::Logger> logger;
  ActionsDb actions;
  JobsDb jobs;
  RunsDb runs;
  ServicesDb services;
  SecretsDb secrets;
  // Job output, kept by the same log store as `logger`.
  LogsDb logs;

  // Sets the draining flag, then gives the process ids of running and retrying jobs.
  std::vector<std::uint32_t> begin_drain();
  bool is_draining() const { return draining_.load(std::memory_order_relaxed); }
  // Deletes every row of run_jobs, runs, jobs, services and actions and their AUTOINCREMENT
  // counters in one transaction; secrets stay. Gives the number of rows of the five tables deleted
  // and clears the draining flag. A failure is rolled back and leaves the flag set.
  Result<std::int64_t, DbError> wipe_all();

  // Runs `reads`, calls of the stores that only read, in one read transaction under one hold of the
  // lock: they see one state of the store, and take the file's locks once instead of once a call.
  // When the transaction cannot begin, the calls run on their own.
  void read_together(const std::function<void()>& reads) const;

  // Runs `writes`, calls of the stores, in one transaction under one hold of the lock: one commit
  // for them all, or none when `writes` or the commit fails. Meant for a bounded batch, so that a
  // long series of writes lets other callers in between its batches.
  Result<void, DbError> write_together(const std::function<Result<void, DbError>()>& writes) const;

  // Equal stamps mean that nothing was written in between, so work derived from the tables can be
  // skipped.
  Result<ChangeStamp, DbError> change_stamp() const;

 private:
  SharedConn conn_;
  std::atomic<bool> draining_{false};
};

}  // namespace zelk::db
