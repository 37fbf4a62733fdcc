// The run store: table runs, one row per group of jobs started together, and table run_jobs, which
// jobs belong to which run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"
#include "records/enums.hpp"
#include "records/run.hpp"

namespace zelk::db {

// Which runs a list returns.
enum class ArchiveScope : std::uint8_t { Active, All, ArchivedOnly };

class RunsDb {
 public:
  explicit RunsDb(SharedConn conn) : conn_(std::move(conn)) {}

  // Inserts the run, then links each of its jobs (0 skipped, repeats ignored); gives the new id. A
  // failed link is returned at once, leaving the run and the links made before it.
  Result<std::uint32_t, DbError> insert(const RunRecord& run) const;
  // Overwrites every stored field of the run with that id; its links stay as they are.
  Result<void, DbError> update(const RunRecord& run) const;
  // `update` for each run, in one transaction: one write to the disk for them all, or none.
  Result<void, DbError> update_all(std::span<const RunRecord> runs) const;
  // `jobs` is empty in what the reads give; job_ids reads the membership.
  Result<std::optional<RunRecord>, DbError> get(std::uint32_t id) const;
  // True when a row was deleted; its links go with it, its jobs stay.
  Result<bool, DbError> remove(std::uint32_t id) const;
  Result<std::vector<std::uint32_t>, DbError> job_ids(std::uint32_t run_id) const;
  // The phase of each job linked to the run, by ascending job id; absent for a linked job whose row
  // is gone. One query, without reading the jobs' specifications.
  Result<std::vector<std::pair<std::uint32_t, std::optional<JobStatus>>>, DbError> job_phases(
      std::uint32_t run_id) const;
  // Links a job to a run unless it is linked already; a missing run or job is refused.
  Result<void, DbError> link_job(std::uint32_t run_id, std::uint32_t job_id) const;
  // Unarchived runs whose status is not ok, error or halted, newest first.
  Result<std::vector<RunRecord>, DbError> list_active() const;
  // The newest run of the service, archived or not, in any context.
  Result<std::optional<RunRecord>, DbError> latest_for_service(const std::string& service_id) const;
  // The distinct runs that the jobs belong to, ascending.
  Result<std::vector<std::uint32_t>, DbError> list_for_jobs(const std::vector<std::uint32_t>& job_ids) const;
  // Archives every unarchived run of the service and gives their ids.
  Result<std::vector<std::uint32_t>, DbError> archive_for_service(const std::string& service_id) const;
  // Deletes archived runs that never finished or finished more than `retention_ms` ago.
  Result<std::int64_t, DbError> purge_archived(std::uint64_t retention_ms) const;
  // Newest first, at most `limit` (100 when absent), with each run's job count and action names.
  Result<std::vector<RunListEntry>, DbError> list(const std::optional<std::string>& context_name,
                                                  std::optional<std::uint32_t> limit,
                                                  ArchiveScope scope) const;

 private:
  SharedConn conn_;
};

}  // namespace zelk::db
