// The job store: one row of table jobs per job. The database is the queue between the code that
// creates and changes jobs and the supervisor that runs them; every change of a job's phase,
// process id, times, exit code and error is written back whole by save, or by update when the
// change depends on what the row holds now.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"
#include "records/job.hpp"
#include "records/job_results.hpp"

namespace zelk::db {

// One process's figures, folded into its job by record_process_stats.
struct ProcessSample {
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t uptime_secs = 0;
};

// What the liveness check needs of a running job.
struct RunningJob {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> pid;
};

// What dispatch needs of a job waiting in its phase.
struct QueuedJob {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> run_id;
  bool is_process = false;
};

// What the dependency gate reads of one job of a run.
struct RunMember {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  std::string action;
  std::optional<std::string> action_id;
  JobStatus phase = JobStatus::Pending;
};

// One page of waiting jobs; `next` is the job to go on after when the page is full.
struct QueuedPage {
  std::vector<QueuedJob> jobs;
  std::optional<std::uint32_t> next;
};

// What the scheduler and the schedule methods need of one action's scheduled jobs.
struct ScheduledJobs {
  std::uint32_t active = 0;           // in phase pending, running or retrying
  std::uint64_t last_created_at = 0;  // of the newest one; 0 when there is none
};

class JobsDb {
 public:
  explicit JobsDb(SharedConn conn) : conn_(std::move(conn)) {}

  // With id 0, inserts the job and gives the new id; otherwise overwrites every column of row `id`
  // (a missing row is not made again) and gives the id.
  Result<std::uint32_t, DbError> save(const Job& job) const;
  // Absent when no row has the id; a row that does not map is an error.
  Result<std::optional<Job>, DbError> get(std::uint32_t id) const;
  // Reads the job, lets `change` decide and edit it, and saves it when `change` returns true, all
  // under one hold of the lock: no other save comes between the read and the write. `change` must
  // not call the store. Gives the job as it stands afterwards, or absent when no row has the id.
  Result<std::optional<Job>, DbError> update(std::uint32_t id, const std::function<bool(Job&)>& change) const;
  // `update` for each id, in one transaction: one write to the disk for them all. A missing row is
  // passed over; the first error rolls every change back.
  Result<void, DbError> update_each(std::span<const std::uint32_t> ids,
                                    const std::function<bool(Job&)>& change) const;
  // True when a row was deleted; its run memberships go with it.
  Result<bool, DbError> remove(std::uint32_t id) const;

  // Jobs counted by phase, archived ones included.
  Result<JobStats, DbError> stats() const;
  // Deletes succeeded, failed and cancelled jobs that finished more than `older_than_ms` ago.
  // Never fails: a failed count or delete reports 0.
  JobPurgeResult purge(std::uint64_t older_than_ms, bool dry_run) const;
  // The process ids of jobs in phase running or retrying. Never fails: a failure gives the ids
  // read so far.
  std::vector<std::uint32_t> running_pids() const;
  // The unarchived jobs in phase running, newest first, by id and pid: two columns instead of whole
  // rows, since the supervisor asks on every tick.
  Result<std::vector<RunningJob>, DbError> running_jobs() const;
  // Up to `limit` unarchived jobs in `phase` other than those of `except`, oldest first (the lower
  // id first within one millisecond), from the one after job `after` in that order when it is
  // given; nothing follows a job that has been deleted meanwhile. Rows that do not map are left
  // out.
  Result<QueuedPage, DbError> queued(JobStatus phase, std::uint32_t limit, std::optional<std::uint32_t> after,
                                     std::span<const std::uint32_t> except = {}) const;
  // Unarchived failed or cancelled process jobs of a service, with an action id: the ones the
  // supervisor re-creates at start. Never fails; rows that do not map are skipped.
  std::vector<Job> restartable_process_jobs() const;
  // Settled jobs whose row still names a process: stops that a daemon's death may have cut short.
  // Never fails; rows that do not map are skipped.
  std::vector<Job> settled_with_pid() const;
  // Folds one sample into the running means of every running or retrying job with that pid; gives
  // the number of rows changed.
  Result<std::int64_t, DbError> record_process_stats(std::uint32_t pid, float cpu_percent,
                                                     std::uint64_t memory_bytes,
                                                     std::uint64_t uptime_secs) const;
  // The same for many samples in one transaction, so that the sampler's write costs one commit
  // however many jobs run: all are folded in or none. Gives the rows changed in all.
  Result<std::int64_t, DbError> record_process_stats(std::span<const ProcessSample> samples) const;
  // Archives every unarchived job of the run, in any phase.
  Result<std::int64_t, DbError> archive_for_run(std::uint32_t run_id) const;
  // Archives every unarchived job of the service that is not running or retrying.
  Result<std::int64_t, DbError> archive_for_service(const std::string& service_id) const;
  // Deletes archived jobs that never finished or finished more than `retention_ms` ago; gives
  // their ids, so that the caller can remove their logs.
  Result<std::vector<std::uint32_t>, DbError> purge_archived(std::uint64_t retention_ms) const;
  // The run's jobs in ascending id order; a row that does not map fails the whole list.
  Result<std::vector<Job>, DbError> list_for_run(std::uint32_t run_id) const;
  // The same jobs, by what the dependency gate reads of them: no definition is decoded.
  Result<std::vector<RunMember>, DbError> run_members(std::uint32_t run_id) const;

  // One page of summaries, newest first (the higher id first within one millisecond), with the
  // number of jobs that the filter's conditions match. The tag applies to the page only; rows
  // that do not map are left out.
  Result<JobListResult, DbError> list(const JobFilter& filter) const;
  // Every unarchived job with that action id, within the context when one is given.
  Result<JobListResult, DbError> list_for_action(const std::optional<std::string>& context_name,
                                                 const std::string& action_id) const;
  // Over every unarchived job of the context whose action is `action` and that carries the tag
  // "scheduled", however many jobs the context holds.
  Result<ScheduledJobs, DbError> scheduled_jobs(const std::string& context_name,
                                                const std::string& action) const;
  // Every unarchived job with that service id.
  Result<JobListResult, DbError> list_for_service(const std::string& service_id) const;
  // The unarchived jobs of the service in a phase that is not succeeded, failed or cancelled,
  // whole, newest first (the higher id first within one millisecond), read through the service
  // and phase index alone: the cost follows the open jobs, not the service's history. Rows that do
  // not map are left out.
  Result<std::vector<Job>, DbError> open_for_service(const std::string& service_id) const;

 private:
  SharedConn conn_;
};

}  // namespace zelk::db
