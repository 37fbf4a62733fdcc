/*
 * Runs the SQL behind the job store over one shared connection. Each method that runs a statement
 * takes a detail::Hold on conn_ and keeps it until it returns, so its steps see no other holder's
 * work in between. The free functions take a connection already held, which lets update and
 * update_each put a read and a write under one hold. Whole rows leave through job_rows::bind and
 * come back through job_rows::read, so the column lists here must keep the order of
 * job_rows::kColumns. ZELK_TRY and ZELK_CHECK hand an error to the caller at once, while the
 * methods that return a plain value settle for what was read before it.
 */
#include "db/jobs.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/clock.hpp"
#include "db/job_rows.hpp"
#include "db/shared.hpp"

namespace zelk::db {

namespace {

using sql::Connection;
using sql::DbResult;
using sql::Statement;

// Ends with a space, so that callers append their WHERE clause directly; its columns are the ones
// job_rows::read takes in its default mode.
const std::string kSelectJobs = std::string("SELECT ") + job_rows::kColumns + " FROM jobs ";

// Leaves out id, so that SQLite assigns it. The parameters carry the same numbers as in kUpdate,
// because one job_rows::bind call fills either statement.
constexpr const char* kInsert =
    "INSERT INTO jobs (context_name, action, description, spec_json, script, phase, attempt, created_at, "
    "started_at, finished_at, exit_code, error, tags_json, pid, service_id, action_id, run_id, is_process, "
    "cpu_percent, memory_bytes, uptime_secs, stats_samples, archived, proc_start) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24)";

// The id comes last, as ?25, behind the 24 values of job_rows::bind. A new column therefore shifts
// it, and the 25 bound in save must move with it.
constexpr const char* kUpdate =
    "UPDATE jobs SET context_name=?1, action=?2, description=?3, spec_json=?4, script=?5, phase=?6, "
    "attempt=?7, "
    "created_at=?8, started_at=?9, finished_at=?10, exit_code=?11, error=?12, tags_json=?13, pid=?14, "
    "service_id=?15, action_id=?16, run_id=?17, is_process=?18, cpu_percent=?19, memory_bytes=?20, "
    "uptime_secs=?21, stats_samples=?22, archived=?23, proc_start=?24 WHERE id=?25";

// Id 0 selects the insert, any other id the update. An update that matches no row still succeeds
// and returns the id it was given.
DbResult<std::uint32_t> save(Connection& conn, const Job& job) {
  ZELK_TRY(st, conn.cached(job.id ? kUpdate : kInsert));
  job_rows::bind(st, job);
  // Only kUpdate has a ?25; the insert ends at ?24.
  if (job.id) st.bind(25, job.id);
  ZELK_CHECK(st.run());
  // The new row id belongs to the connection's latest insert, so it has to be read under the same
  // hold as the insert itself.
  return job.id ? job.id : static_cast<std::uint32_t>(conn.last_insert_rowid());
}

DbResult<std::optional<Job>> get(Connection& conn, std::uint32_t id) {
  ZELK_TRY(st, conn.cached(kSelectJobs + "WHERE id = ?1"));
  st.bind(1, id);
  ZELK_TRY(row, st.step());
  // No row is an empty optional and not an error, so callers test the result twice: first for
  // failure, then for presence.
  if (!row) return std::optional<Job>{};
  ZELK_TRY(job, job_rows::read(st));
  return std::optional<Job>(std::move(job));
}

// Binds the values in the order given, as ?1, ?2 and so on. The fold over the comma operator runs
// left to right, so each ++k matches its value's position: four arguments fill ?1 to ?4.
DbResult<std::int64_t> changed_by(Connection& conn, std::string_view sql, auto... values) {
  ZELK_TRY(st, conn.cached(sql));
  int k = 0;
  (st.bind(++k, values), ...);
  ZELK_CHECK(st.run());
  // Counts the rows of the statement just run, so no other write may come between the two calls.
  return conn.changes();
}

// Every mapped row of a statement; a row that does not map is skipped and a failed step ends the
// list with what was read, for the reads that never fail.
std::vector<Job> mapped_rows(Statement& st) {
  std::vector<Job> jobs;
  while (true) {
    auto row = st.step();
    if (!row || !*row) break;
    if (auto job = job_rows::read(st)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

// SQLite numbers parameters from 1, so the first element of params becomes ?1. The visit picks the
// text or integer overload of bind for each value.
void bind_params(Statement& st, const job_rows::ListQuery& q) {
  int k = 0;
  for (const auto& p : q.params) std::visit([&](const auto& v) { st.bind(++k, v); }, p);
}

}  // namespace

Result<std::uint32_t, DbError> JobsDb::save(const Job& job) const {
  detail::Hold hold(*conn_);
  // The qualified name reaches the free function; a plain save here would find the member.
  return db::save(*hold, job);
}

Result<std::optional<Job>, DbError> JobsDb::get(std::uint32_t id) const {
  detail::Hold hold(*conn_);
  return db::get(*hold, id);
}

Result<std::optional<Job>, DbError> JobsDb::update(std::uint32_t id,
                                                   const std::function<bool(Job&)>& change) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(job, db::get(*hold, id));
  // The test for a missing job comes first, so `change` is never called without a row to edit.
  if (!job || !change(*job)) return job;
  // `change` may write to any field, the id too. An id set to 0 would turn the save into an
  // insert, and another job's id would overwrite that job's row.
  job->id = id;
  ZELK_CHECK(db::save(*hold, *job));
  return job;
}

Result<void, DbError> JobsDb::update_each(std::span<const std::uint32_t> ids,
                                          const std::function<bool(Job&)>& change) const {
  detail::Hold hold(*conn_);
  // An error returned from the lambda makes the transaction roll back. An id listed twice is read
  // again after its first save, so the second call of `change` sees the result of the first.
  return hold->transaction([&]() -> sql::DbResult<void> {
    for (const std::uint32_t id : ids) {
      ZELK_TRY(job, db::get(*hold, id));
      if (!job || !change(*job)) continue;
      job->id = id;
      ZELK_CHECK(db::save(*hold, *job));
    }
    return {};
  });
}

Result<bool, DbError> JobsDb::remove(std::uint32_t id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(n, changed_by(*hold, "DELETE FROM jobs WHERE id = ?1", id));
  return n > 0;
}

Result<JobStats, DbError> JobsDb::stats() const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("SELECT phase, COUNT(*) FROM jobs GROUP BY phase"));
  JobStats s;
  // Indexed below by the numeric value of JobStatus, so the slots must stand in the order of that
  // enumeration, and a new status needs a slot of its own.
  std::uint64_t* counters[] = {&s.pending, &s.waiting,   &s.running, &s.succeeded,
                               &s.failed,  &s.cancelled, &s.retrying};
  while (true) {
    auto row = st.step();
    if (!row || !*row) break;
    const auto n = static_cast<std::uint64_t>(st.integer(1).value_or(0));
    s.total += n;
    // An unknown phase counts in the total only.
    if (auto phase = st.text(0))
      if (auto known = json::enum_lookup<JobStatus>(*phase)) *counters[static_cast<std::size_t>(*known)] += n;
  }
  return s;
}

// The count and the delete share kWhere, so a dry run counts by the very condition that a real run
// deletes by. A settled job with finished_at 0 is left alone, since its age is unknown.
JobPurgeResult JobsDb::purge(std::uint64_t older_than_ms, bool dry_run) const {
  constexpr const char* kWhere =
      "FROM jobs WHERE phase IN ('succeeded','failed','cancelled') AND finished_at > 0 AND finished_at < ?1";
  // Computed once, so both statements use the same cutoff. The comparison is strict: a job that
  // finished exactly at the cutoff stays.
  const auto before = ms_ago(older_than_ms);
  detail::Hold hold(*conn_);
  JobPurgeResult result;
  result.dry_run = dry_run;
  if (auto st = hold->prepare(std::string("SELECT COUNT(*) ") + kWhere)) {
    st->bind(1, before);
    if (auto row = st->step(); row && *row)
      result.would_delete = static_cast<std::uint64_t>(st->integer(0).value_or(0));
  }
  // Runs after the count, which would find nothing once the rows are gone; a real run thus fills
  // both would_delete and deleted.
  if (!dry_run)
    if (auto n = changed_by(*hold, std::string("DELETE ") + kWhere, before))
      result.deleted = static_cast<std::uint64_t>(*n);
  return result;
}

std::vector<std::uint32_t> JobsDb::running_pids() const {
  std::vector<std::uint32_t> pids;
  detail::Hold hold(*conn_);
  // Archived jobs are included here, unlike in running_jobs, and so are retrying ones that still
  // have a pid.
  auto st = hold->cached("SELECT pid FROM jobs WHERE phase IN ('running','retrying') AND pid IS NOT NULL");
  if (!st) return pids;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto pid = st->integer(0)) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  return pids;
}

Result<std::vector<RunningJob>, DbError> JobsDb::running_jobs() const {
  std::vector<RunningJob> jobs;
  detail::Hold hold(*conn_);
  // The unary plus in +archived keeps SQLite from using an index for that term, which leaves the
  // search to the phase. The other queries with +archived rely on the same effect.
  ZELK_TRY(st, hold->cached("SELECT id, pid FROM jobs WHERE phase = 'running' AND +archived = 0 "
                            "ORDER BY created_at DESC, id DESC"));
  while (true) {
    // A failed step is returned as an error, so the caller can tell an unreadable table from one
    // without running jobs.
    ZELK_TRY(row, st.step());
    if (!row) break;
    ZELK_TRY(id, st.integer(0));
    ZELK_TRY(pid, st.opt_integer(1));
    jobs.push_back({static_cast<std::uint32_t>(id),
                    pid ? std::optional(static_cast<std::uint32_t>(*pid)) : std::nullopt});
  }
  return jobs;
}

Result<QueuedPage, DbError> JobsDb::queued(JobStatus phase, std::uint32_t limit,
                                           std::optional<std::uint32_t> after,
                                           std::span<const std::uint32_t> except) const {
  // The position is the row's own (created_at, id), so a page goes on after the last one whatever
  // that row's creation time holds. The jobs left out come as one JSON array, so that one cached
  // statement serves any number of them.
  constexpr const char* kFirst =
      "SELECT id, run_id, is_process FROM jobs WHERE phase = ?1 AND +archived = 0 "
      "AND id NOT IN (SELECT value FROM json_each(?4)) "
      "ORDER BY created_at, id LIMIT ?2";
  // Compares the pair as a whole: after job 7, created at 1000, job 9 at 1000 and job 3 at 1001
  // follow, but job 5 at 1000 does not. If job `after` is gone, the subquery gives NULL, the
  // comparison is never true and the page is empty.
  constexpr const char* kAfter =
      "SELECT id, run_id, is_process FROM jobs WHERE phase = ?1 AND +archived = 0 "
      "AND id NOT IN (SELECT value FROM json_each(?4)) "
      "AND (created_at, id) > (SELECT created_at, id FROM jobs WHERE id = ?3) "
      "ORDER BY created_at, id LIMIT ?2";
  // Ids 4 and 9 give [4,9]. With nothing to leave out the text is [], for which NOT IN holds for
  // every row.
  std::string left_out = "[";
  for (const std::uint32_t id : except) {
    if (left_out.size() > 1) left_out += ',';
    left_out += std::to_string(id);
  }
  left_out += ']';
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached(after ? kAfter : kFirst));
  st.bind(1, stored_text(phase)).bind(2, limit).bind(4, left_out);
  // Only kAfter has a ?3.
  if (after) st.bind(3, *after);
  QueuedPage page;
  std::uint32_t rows = 0;
  std::uint32_t last = 0;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) break;
    // Counts rows read, not jobs kept: a skipped row has used up part of the LIMIT, and a full
    // page must still be recognised as full.
    ++rows;
    ZELK_TRY(id, st.integer(0));
    // Set before the other columns are checked, so that the next page starts beyond a row that was
    // skipped.
    last = static_cast<std::uint32_t>(id);
    auto run_id = st.opt_integer(1);
    auto is_process = st.integer(2);
    if (!run_id || !is_process) continue;
    page.jobs.push_back({last, *run_id ? std::optional(static_cast<std::uint32_t>(**run_id)) : std::nullopt,
                         *is_process != 0});
  }
  // With limit 3 and three rows, one of them skipped, the page holds two jobs and `next` is the
  // third row's id. If those were the last rows, the following page is simply empty. The test
  // against 0 covers a limit of 0, where there is no last row to name.
  if (rows == limit && rows != 0) page.next = last;
  return page;
}

std::vector<Job> JobsDb::restartable_process_jobs() const {
  detail::Hold hold(*conn_);
  auto st = hold->cached(kSelectJobs +
                         "WHERE is_process = 1 AND phase IN ('failed', 'cancelled') AND +archived = 0 "
                         "AND service_id IS NOT NULL AND action_id IS NOT NULL");
  if (!st) return {};
  return mapped_rows(*st);
}

std::vector<Job> JobsDb::settled_with_pid() const {
  detail::Hold hold(*conn_);
  // Archived rows are not excluded, unlike in restartable_process_jobs.
  auto st =
      hold->cached(kSelectJobs + "WHERE pid IS NOT NULL AND phase IN ('succeeded', 'failed', 'cancelled')");
  if (!st) return {};
  return mapped_rows(*st);
}

Result<std::int64_t, DbError> JobsDb::record_process_stats(std::uint32_t pid, float cpu_percent,
                                                           std::uint64_t memory_bytes,
                                                           std::uint64_t uptime_secs) const {
  const ProcessSample sample{pid, cpu_percent, memory_bytes, uptime_secs};
  // The span points at the local sample, which outlives the call.
  return record_process_stats(std::span(&sample, 1));
}

// A job whose stats_samples is NULL takes the first sample as its mean. After that, a mean of 10
// from one sample and a new value of 20 give 10 + (20 - 10) / 2 = 15, and stats_samples becomes 2.
// The uptime is replaced, not averaged.
Result<std::int64_t, DbError> JobsDb::record_process_stats(std::span<const ProcessSample> samples) const {
  // Each right-hand side sees the row as it was: with n samples so far, mean + (x - mean) / (n + 1).
  constexpr const char* kSample =
      "UPDATE jobs SET stats_samples = COALESCE(stats_samples, 0) + 1, "
      "cpu_percent = CASE WHEN stats_samples IS NULL THEN ?1 "
      "ELSE cpu_percent + (?1 - cpu_percent) / (COALESCE(stats_samples, 0) + 1) END, "
      "memory_bytes = CASE WHEN stats_samples IS NULL THEN ?2 "
      "ELSE memory_bytes + (?2 - memory_bytes) / (COALESCE(stats_samples, 0) + 1) END, "
      "uptime_secs = ?3 WHERE id=?4";
  detail::Hold hold(*conn_);
  // total_changes is cumulative for the connection, so the difference taken under this one hold is
  // what this call changed.
  const std::int64_t changes_before = hold->total_changes();
  auto changed = hold->transaction([&]() -> DbResult<std::int64_t> {
    // The rows that a sample's pid selects, found in one pass: no index leads from a pid to its
    // rows, so one statement per sample would read every running row again.
    std::unordered_multimap<std::uint32_t, std::uint32_t> ids_by_pid;
    ZELK_TRY(st, hold->cached(
                     "SELECT pid, id FROM jobs WHERE phase IN ('running','retrying') AND pid IS NOT NULL"));
    for (;;) {
      ZELK_TRY(row, st.step());
      if (!row) break;
      const auto pid = st.integer(0);
      const auto id = st.integer(1);
      // A row whose pid or id cannot be read is passed over, while a failed step rolls the batch
      // back. Several jobs may share a pid, hence the multimap.
      if (pid && id) ids_by_pid.emplace(static_cast<std::uint32_t>(*pid), static_cast<std::uint32_t>(*id));
    }
    std::int64_t n = 0;
    for (const auto& s : samples) {
      // A pid that no running or retrying job has gives an empty range and adds nothing to the
      // count.
      const auto [first, last] = ids_by_pid.equal_range(s.pid);
      for (auto it = first; it != last; ++it) {
        ZELK_TRY(one, changed_by(*hold, kSample, static_cast<double>(s.cpu_percent), s.memory_bytes,
                                 s.uptime_secs, it->second));
        n += one;
      }
    }
    return n;
  });
  // A rolled-back batch still counts the rows it changed before the failure.
  conn_->figure_changes += hold->total_changes() - changes_before;
  return changed;
}

Result<std::int64_t, DbError> JobsDb::archive_for_run(std::uint32_t run_id) const {
  detail::Hold hold(*conn_);
  // Rows already archived are filtered out, so the result counts only the jobs newly archived.
  return changed_by(*hold, "UPDATE jobs SET archived = 1 WHERE run_id = ?1 AND +archived = 0", run_id);
}

Result<std::int64_t, DbError> JobsDb::archive_for_service(const std::string& service_id) const {
  detail::Hold hold(*conn_);
  return changed_by(*hold,
                    "UPDATE jobs SET archived = 1 WHERE service_id = ?1 AND +archived = 0 "
                    "AND phase NOT IN ('running','retrying')",
                    service_id);
}

// Unlike purge, this takes finished_at = 0 as a match, so an archived job that never finished goes
// whatever its age.
Result<std::vector<std::uint32_t>, DbError> JobsDb::purge_archived(std::uint64_t retention_ms) const {
  constexpr const char* kWhere = "FROM jobs WHERE archived = 1 AND (finished_at = 0 OR finished_at < ?1)";
  const auto before = ms_ago(retention_ms);
  detail::Hold hold(*conn_);
  std::vector<std::uint32_t> ids;
  {
    // The ids are collected before the delete, which would leave no rows to read them from. The
    // block also ends the handle of the SELECT before the DELETE starts.
    ZELK_TRY(st, hold->cached(std::string("SELECT id ") + kWhere));
    st.bind(1, before);
    while (true) {
      auto row = st.step();
      if (!row || !*row) break;
      if (auto id = st.integer(0)) ids.push_back(static_cast<std::uint32_t>(*id));
    }
  }
  // With no ids found, the write is skipped altogether.
  if (!ids.empty()) ZELK_CHECK(changed_by(*hold, std::string("DELETE ") + kWhere, before));
  return ids;
}

Result<std::vector<Job>, DbError> JobsDb::list_for_run(std::uint32_t run_id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached(kSelectJobs + "WHERE run_id = ?1 ORDER BY id ASC"));
  st.bind(1, run_id);
  std::vector<Job> jobs;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return jobs;
    ZELK_TRY(job, job_rows::read(st));
    jobs.push_back(std::move(job));
  }
}

// A column that cannot be read fails the whole list, where queued passes over such a row.
Result<std::vector<RunMember>, DbError> JobsDb::run_members(std::uint32_t run_id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("SELECT id, created_at, action, action_id, phase FROM jobs WHERE run_id = ?1 "
                            "ORDER BY id ASC"));
  st.bind(1, run_id);
  std::vector<RunMember> members;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return members;
    ZELK_TRY(id, st.integer(0));
    ZELK_TRY(created_at, st.integer(1));
    ZELK_TRY(action, st.text(2));
    ZELK_TRY(action_id, st.opt_text(3));
    ZELK_TRY(phase, st.text(4));
    members.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint64_t>(created_at),
                       std::move(action), std::move(action_id), job_status_from_stored(phase)});
  }
}

Result<JobListResult, DbError> JobsDb::list(const JobFilter& filter) const {
  detail::Hold hold(*conn_);
  // Matters only to the creation bounds, so the probe is skipped when the filter has none.
  bool high_times = false;
  if (filter.created_after_ms || filter.created_before_ms) {
    // One step down the creation index, under the same hold as the list.
    ZELK_TRY(probe, hold->cached("SELECT EXISTS (SELECT 1 FROM jobs WHERE created_at < 0)"));
    ZELK_TRY(row, probe.step());
    // SQLite integers are signed, so a creation time from 2^63 up is stored as a negative number,
    // which is what the probe looks for. If its answer cannot be read, 1 stands in, and the query
    // takes the form that allows for such rows.
    high_times = row && probe.integer(0).value_or(1) != 0;
  }
  const auto q = job_rows::list_query(filter, high_times);
  JobListResult result;
  {
    ZELK_TRY(count, hold->cached(q.count_sql));
    bind_params(count, q);
    if (auto row = count.step(); row && *row)
      result.total = static_cast<std::uint64_t>(count.integer(0).value_or(0));
  }
  ZELK_TRY(page, hold->cached(q.page_sql));
  bind_params(page, q);
  while (true) {
    auto row = page.step();
    if (!row || !*row) break;
    auto job = job_rows::read(page, job_rows::Read::Summary);
    if (!job) continue;
    // Applied after LIMIT has cut the page: if 50 rows are read and 3 carry the tag, the result
    // holds 3 jobs, while `total` still counts matches without regard to the tag.
    if (filter.tag && std::find(job->tags.begin(), job->tags.end(), *filter.tag) == job->tags.end()) continue;
    result.jobs.push_back(JobSummary::from_job(*job));
  }
  return result;
}

Result<ScheduledJobs, DbError> JobsDb::scheduled_jobs(const std::string& context_name,
                                                      const std::string& action) const {
  // The action index narrows the rows; the tag test reads each one's tag list exactly as the
  // job list compares tags. A tag list that is not JSON has no tag.
  constexpr const char* kSql =
      "SELECT COALESCE(SUM(phase IN ('pending','running','retrying')), 0), COALESCE(MAX(created_at), 0) "
      "FROM jobs WHERE action = ?1 AND context_name = ?2 AND +archived = 0 AND CASE WHEN "
      "json_valid(tags_json) "
      "THEN EXISTS (SELECT 1 FROM json_each(tags_json) WHERE value = 'scheduled') ELSE 0 END";
  detail::Hold hold(*conn_);
  // The query has aggregates and no GROUP BY, so it gives one row even when nothing matches; SUM
  // and MAX are NULL then, and COALESCE turns them into 0. The CASE keeps json_each away from text
  // that is not valid JSON, which would fail the statement.
  ZELK_TRY(st, hold->cached(kSql));
  st.bind(1, action);
  st.bind(2, context_name);
  ScheduledJobs result;
  ZELK_TRY(row, st.step());
  if (row) {
    result.active = static_cast<std::uint32_t>(st.integer(0).value_or(0));
    result.last_created_at = static_cast<std::uint64_t>(st.integer(1).value_or(0));
  }
  return result;
}

Result<JobListResult, DbError> JobsDb::list_for_action(const std::optional<std::string>& context_name,
                                                       const std::string& action_id) const {
  JobFilter filter;
  filter.context_name = context_name;
  filter.action_id = action_id;
  // Replaces the filter's own limit with the largest value it can hold, so that the single page
  // takes in all the matches.
  filter.limit = std::numeric_limits<std::uint32_t>::max();
  return list(filter);
}

Result<std::vector<Job>, DbError> JobsDb::open_for_service(const std::string& service_id) const {
  // Built once, on the first call. The three-way split of phases in kOpenOfService repeats ?1, so
  // one bind serves all its ranges.
  static const std::string kSql = kSelectJobs + job_rows::kOpenOfService;
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached(kSql));
  st.bind(1, service_id);
  std::vector<Job> jobs;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return jobs;
    // A row that does not map is dropped, but a failed step above returns an error and not a
    // shortened list.
    if (auto job = job_rows::read(st)) jobs.push_back(std::move(*job));
  }
}

// Settled jobs are included and the results are summaries; open_for_service gives whole jobs and
// only the open ones.
Result<JobListResult, DbError> JobsDb::list_for_service(const std::string& service_id) const {
  JobFilter filter;
  filter.service_id = service_id;
  filter.limit = std::numeric_limits<std::uint32_t>::max();
  return list(filter);
}

}  // namespace zelk::db
