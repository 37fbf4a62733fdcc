// The job store: one row of table jobs per job. The database is the queue between the code that
// creates and changes jobs and the supervisor that runs them; every change of a job's phase,
// process id, times, exit code and error is written back whole by save (or update).
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"

namespace zelk::db {

class JobsDb {
 public:
  explicit JobsDb(SharedConn conn) : conn_(std::move(conn)) {}

  // The process ids of jobs in phase running or retrying. Never fails: a failure gives the ids
  // read so far.
  std::vector<std::uint32_t> running_pids() const;

 private:
  SharedConn conn_;
};

}  // namespace zelk::db
