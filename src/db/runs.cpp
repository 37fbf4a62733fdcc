/*
 * Keeps runs in the runs table and their job membership in run_jobs, over one shared connection. A
 * method takes a detail::Hold on the connection, gets a statement, binds its parameters and steps
 * through the result. Rows become records in read and go back through bind, and both depend on
 * fixed positions, so a new column has to be placed in the selects, the writes and both helpers
 * together. Links are written apart from the run row by link, and the reads leave a record's jobs
 * unfilled.
 */
#include "db/runs.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "db/shared.hpp"

namespace zelk::db {

namespace {

using sql::Connection;
using sql::DbResult;
using sql::Statement;

// The order is a contract with read, which fetches by position from 0. The select in list spells
// out the same ten columns in the same order before its two extra ones.
constexpr const char* kColumns =
    "id, name, context_name, service_id, created_at, started_at, finished_at, status, deps_json, archived";

const std::string kSelect = std::string("SELECT ") + kColumns + " FROM runs ";

// Newest first; within one millisecond the later insert first, so that "newest" is one run.
constexpr const char* kNewestFirst = " ORDER BY created_at DESC, id DESC";

// OR IGNORE passes over a pair that the primary key already holds. SQLite does not extend it to
// foreign keys, so a link to a missing run or job still fails.
constexpr const char* kLink = "INSERT OR IGNORE INTO run_jobs (run_id, job_id) VALUES (?1, ?2)";

// Expects the statement to stand on a row whose first ten columns follow kColumns; further columns
// are left to the caller.
DbResult<RunRecord> read(const Statement& st) {
  RunRecord run;
  ZELK_TRY(id, st.integer(0));
  run.id = static_cast<std::uint32_t>(id);
  ZELK_TRY(name, st.opt_text(1));
  run.name = name.value_or("");
  ZELK_TRY(context_name, st.text(2));
  run.context_name = std::move(context_name);
  ZELK_TRY(service_id, st.opt_text(3));
  run.service_id = std::move(service_id);
  // Same order as columns 4, 5 and 6, so index k matches column 4 + k.
  std::uint64_t* times[] = {&run.created_at, &run.started_at, &run.finished_at};
  for (int k = 0; k < 3; ++k) {
    ZELK_TRY(t, st.integer(4 + k));
    *times[k] = static_cast<std::uint64_t>(t);
  }
  ZELK_TRY(status, st.text(7));
  run.status = run_status_from_stored(status);
  ZELK_TRY(deps, st.text(8));
  // Dependencies that do not parse leave the list at its default instead of failing the read, so
  // one bad row does not block a whole listing.
  if (auto parsed = run_deps_from_json(deps)) run.dependencies = std::move(*parsed);
  ZELK_TRY(archived, st.integer(9));
  run.archived = archived != 0;
  return run;
}

// Fills ?1 to ?9 for both the insert and the update, whose SQL must number its values in this
// order. The id is left out because the insert has none yet; update_row binds it as ?10.
void bind(Statement& st, const RunRecord& run) {
  st.bind(1, run.name)
      .bind(2, run.context_name)
      .bind(3, run.service_id)
      .bind(4, run.created_at)
      .bind(5, run.started_at)
      .bind(6, run.finished_at)
      .bind(7, stored_text(run.status))
      .bind(8, run_deps_to_json(run.dependencies))
      .bind(9, run.archived);
}

// Maps each row before the next step, since a step moves the statement off the current row. An
// error from a step or from the map discards the rows collected so far; no rows give an empty
// vector.
template <class T, class F>
DbResult<std::vector<T>> all_rows(Statement& st, F map) {
  std::vector<T> out;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return out;
    ZELK_TRY(value, map(st));
    out.push_back(std::move(value));
  }
}

// Reads at most one row, and no row is an empty optional, not an error. A query that can match
// several needs its own ORDER BY to decide which one this is.
DbResult<std::optional<RunRecord>> first_run(Statement& st) {
  ZELK_TRY(row, st.step());
  if (!row) return std::optional<RunRecord>{};
  ZELK_TRY(run, read(st));
  return std::optional<RunRecord>(std::move(run));
}

DbResult<std::uint32_t> id_of(const Statement& st) {
  ZELK_TRY(id, st.integer(0));
  return static_cast<std::uint32_t>(id);
}

DbResult<void> link(Connection& conn, std::uint32_t run_id, std::uint32_t job_id) {
  ZELK_TRY(st, conn.cached(kLink));
  st.bind(1, run_id).bind(2, job_id);
  return st.run();
}

}  // namespace

Result<std::uint32_t, DbError> RunsDb::insert(const RunRecord& run) const {
  detail::Hold hold(*conn_);
  {
    ZELK_TRY(
        st,
        hold->cached(
            "INSERT INTO runs (name, context_name, service_id, created_at, started_at, finished_at, status, "
            "deps_json, archived) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    bind(st, run);
    ZELK_CHECK(st.run());
  }
  // Must be read before the links are written: run_jobs has rowids of its own, so each link
  // inserted would replace the value with its own rowid.
  const auto id = static_cast<std::uint32_t>(hold->last_insert_rowid());
  for (const auto job : run.jobs)
    if (job != 0) ZELK_CHECK(link(*hold, id, job));
  return id;
}

namespace {

// Takes the connection rather than a hold, so that update and update_all can both call it under
// the hold they already have. An id without a row changes nothing and is no error.
sql::DbResult<void> update_row(sql::Connection& conn, const RunRecord& run) {
  ZELK_TRY(st, conn.cached(
                   "UPDATE runs SET name=?1, context_name=?2, service_id=?3, created_at=?4, started_at=?5, "
                   "finished_at=?6, status=?7, deps_json=?8, archived=?9 WHERE id=?10"));
  bind(st, run);
  st.bind(10, run.id);
  return st.run();
}

}  // namespace

Result<void, DbError> RunsDb::update(const RunRecord& run) const {
  detail::Hold hold(*conn_);
  return update_row(*hold, run);
}

Result<void, DbError> RunsDb::update_all(std::span<const RunRecord> runs) const {
  detail::Hold hold(*conn_);
  return hold->transaction([&]() -> sql::DbResult<void> {
    // The first failure leaves the lambda as its result, which ends the loop and hands the error
    // to the transaction.
    for (const RunRecord& run : runs) ZELK_CHECK(update_row(*hold, run));
    return {};
  });
}

Result<std::optional<RunRecord>, DbError> RunsDb::get(std::uint32_t id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached(kSelect + "WHERE id = ?1"));
  st.bind(1, id);
  return first_run(st);
}

Result<bool, DbError> RunsDb::remove(std::uint32_t id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("DELETE FROM runs WHERE id = ?1"));
  st.bind(1, id);
  ZELK_CHECK(st.run());
  // Counts only rows deleted from runs: SQLite leaves rows removed by the foreign key cascade out
  // of changes().
  return hold->changes() > 0;
}

Result<std::vector<std::uint32_t>, DbError> RunsDb::job_ids(std::uint32_t run_id) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("SELECT job_id FROM run_jobs WHERE run_id = ?1 ORDER BY job_id"));
  st.bind(1, run_id);
  return all_rows<std::uint32_t>(st, id_of);
}

Result<std::vector<std::pair<std::uint32_t, std::optional<JobStatus>>>, DbError> RunsDb::job_phases(
    std::uint32_t run_id) const {
  detail::Hold hold(*conn_);
  // The left join keeps a link that has no job row and gives it a NULL phase, which becomes an
  // absent status below. An inner join would drop that job from the result.
  ZELK_TRY(st, hold->cached("SELECT r.job_id, j.phase FROM run_jobs r LEFT JOIN jobs j ON j.id = r.job_id "
                            "WHERE r.run_id = ?1 ORDER BY r.job_id"));
  st.bind(1, run_id);
  std::vector<std::pair<std::uint32_t, std::optional<JobStatus>>> phases;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return phases;
    ZELK_TRY(id, st.integer(0));
    ZELK_TRY(phase, st.opt_text(1));
    std::optional<JobStatus> status;
    if (phase) status = job_status_from_stored(*phase);
    phases.emplace_back(static_cast<std::uint32_t>(id), status);
  }
}

Result<void, DbError> RunsDb::link_job(std::uint32_t run_id, std::uint32_t job_id) const {
  detail::Hold hold(*conn_);
  return link(*hold, run_id, job_id);
}

Result<std::vector<RunRecord>, DbError> RunsDb::list_active() const {
  // "status NOT IN ('error', 'halted', 'ok')" written as the ranges around those three texts, so
  // that the status index finds the few active runs instead of a scan of every finished one. The
  // two forms select the same rows: status is never NULL, and a blob sorts after every text.
  detail::Hold hold(*conn_);
  // The comparisons are strict, so each of the three finished texts falls between two ranges:
  // 'created' passes as less than 'error', while 'halted' meets none. The unary plus keeps SQLite
  // from using the index on archived for that term, leaving the status index to be chosen.
  ZELK_TRY(st, hold->cached(
                   kSelect +
                   "WHERE +archived = 0 AND (status < 'error' OR (status > 'error' AND status < 'halted') "
                   "OR (status > 'halted' AND status < 'ok') OR status > 'ok')" +
                   kNewestFirst));
  return all_rows<RunRecord>(st, [](const Statement& s) { return read(s); });
}

Result<std::optional<RunRecord>, DbError> RunsDb::latest_for_service(const std::string& service_id) const {
  detail::Hold hold(*conn_);
  // Without the ordering, LIMIT 1 would return an arbitrary run of the service.
  ZELK_TRY(st, hold->cached(kSelect + "WHERE service_id = ?1" + kNewestFirst + " LIMIT 1"));
  st.bind(1, service_id);
  return first_run(st);
}

Result<std::vector<std::uint32_t>, DbError> RunsDb::list_for_jobs(
    const std::vector<std::uint32_t>& job_ids) const {
  if (job_ids.empty()) return std::vector<std::uint32_t>{};
  std::string sql = "SELECT DISTINCT run_id FROM run_jobs WHERE job_id IN (";
  // Placeholders count from 1 while k counts from 0: three ids give "?1,?2,?3", and the bind loop
  // below uses the same k + 1.
  for (std::size_t k = 0; k < job_ids.size(); ++k) sql += fmt::format("{}?{}", k ? "," : "", k + 1);
  sql += ") ORDER BY run_id";
  detail::Hold hold(*conn_);
  // The text changes with the number of ids, so it is prepared for this call and not taken from
  // the cache. DISTINCT gives a run once even when several of the jobs belong to it.
  ZELK_TRY(st, hold->prepare(sql));
  for (std::size_t k = 0; k < job_ids.size(); ++k) st.bind(static_cast<int>(k + 1), job_ids[k]);
  return all_rows<std::uint32_t>(st, id_of);
}

Result<std::vector<std::uint32_t>, DbError> RunsDb::archive_for_service(const std::string& service_id) const {
  detail::Hold hold(*conn_);
  std::vector<std::uint32_t> ids;
  {
    // The ids are collected before the update, under the same hold. Afterwards the rows just
    // archived could not be told from those archived earlier.
    ZELK_TRY(st, hold->cached("SELECT id FROM runs WHERE service_id = ?1 AND +archived = 0"));
    st.bind(1, service_id);
    while (true) {
      auto row = st.step();
      if (!row || !*row) break;
      if (auto id = id_of(st)) ids.push_back(*id);
    }
  }
  if (ids.empty()) return ids;
  ZELK_TRY(st, hold->cached("UPDATE runs SET archived = 1 WHERE service_id = ?1 AND +archived = 0"));
  st.bind(1, service_id);
  ZELK_CHECK(st.run());
  return ids;
}

Result<std::int64_t, DbError> RunsDb::purge_archived(std::uint64_t retention_ms) const {
  const auto cutoff = ms_ago(retention_ms);
  detail::Hold hold(*conn_);
  // The comparison is strict: with a cutoff of 4000, a run finished at 3999 is deleted and one
  // finished at 4000 stays. A finished_at of 0 means no finish was recorded, so such a run goes
  // whatever its age.
  ZELK_TRY(st, hold->cached("DELETE FROM runs WHERE archived = 1 AND (finished_at = 0 OR finished_at < ?1)"));
  st.bind(1, cutoff);
  ZELK_CHECK(st.run());
  return hold->changes();
}

Result<std::vector<RunListEntry>, DbError> RunsDb::list(const std::optional<std::string>& context_name,
                                                        std::optional<std::uint32_t> limit,
                                                        ArchiveScope scope) const {
  // Null stands for no condition on archived, which is the case for ArchiveScope::All.
  const char* archive = scope == ArchiveScope::Active         ? "archived = 0"
                        : scope == ArchiveScope::ArchivedOnly ? "archived = 1"
                                                              : nullptr;
  std::string where;
  // The context is a bound parameter, present only in the branches that write ?1; the bind further
  // down tests the same optional, and the two must stay in step.
  if (context_name)
    where =
        archive ? fmt::format("WHERE r.context_name = ?1 AND +r.{}", archive) : "WHERE r.context_name = ?1";
  else if (archive)
    where = fmt::format("WHERE +r.{}", archive);
  // Left joins keep runs without jobs, with a count of 0 and an empty text for the names. Each
  // link matches at most one job row, so the joins do not inflate the count. A link whose job row
  // is missing still counts but adds no action name.
  const auto sql = fmt::format(
      "SELECT r.id, r.name, r.context_name, r.service_id, r.created_at, r.started_at, r.finished_at, "
      "r.status, "
      "r.deps_json, r.archived, COUNT(rj.job_id) AS job_count, "
      "COALESCE(GROUP_CONCAT(DISTINCT j.action), '') AS action_names "
      "FROM runs r LEFT JOIN run_jobs rj ON rj.run_id = r.id LEFT JOIN jobs j ON j.id = rj.job_id {} "
      "GROUP BY r.id ORDER BY r.created_at DESC, r.id DESC LIMIT {}",
      where, limit.value_or(100));
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached(sql));
  if (context_name) st.bind(1, *context_name);
  return all_rows<RunListEntry>(st, [](const Statement& s) -> DbResult<RunListEntry> {
    RunListEntry entry;
    ZELK_TRY(run, read(s));
    entry.run = std::move(run);
    // Columns 10 and 11 are the two aggregates that follow the ten columns taken by read.
    ZELK_TRY(count, s.integer(10));
    entry.job_count = static_cast<std::uint32_t>(count);
    ZELK_TRY(names, s.text(11));
    entry.action_names = std::move(names);
    return entry;
  });
}

}  // namespace zelk::db
