#include "db/job_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace zelk::db::job_rows {

namespace {

std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

template <class T, class F>
std::optional<T> map_opt(const std::optional<std::int64_t>& v, F f) {
  return v ? std::optional<T>(f(*v)) : std::nullopt;
}

sql::DbResult<void> expect_text_kind(const sql::Statement& st, int col) {
  ZELK_TRY(kind, st.text(col));
  if (kind != "text")
    return unexpected(DbError::database(fmt::format("column {} holds {}, expected text", col, kind)));
  return {};
}

// created_at holds the bits of an unsigned time, so the times from 2^63 up are the negative
// values, which lie above every other. Each bound becomes the signed ranges that hold exactly the
// times on its side of it; the bound itself is bound with the same bits. Without such times a
// lower bound is one range of the creation index.
template <class Param>
std::string created_clause(bool after, std::uint64_t bound, bool high_times, Param& param) {
  const bool high = bound > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto n = param(static_cast<std::int64_t>(bound));
  if (after)
    return high         ? fmt::format("created_at BETWEEN ?{} AND -1", n)
           : high_times ? fmt::format("(created_at >= ?{} OR created_at < 0)", n)
                        : fmt::format("created_at >= ?{}", n);
  return high ? fmt::format("(created_at >= 0 OR created_at <= ?{})", n)
              : fmt::format("created_at BETWEEN 0 AND ?{}", n);
}

}  // namespace

sql::DbResult<Job> read(const sql::Statement& st, Read what) {
  Job job;
  ZELK_TRY(id, st.integer(0));
  job.id = low32(id);
  ZELK_TRY(context_name, st.text(1));
  job.context_name = std::move(context_name);
  ZELK_TRY(action, st.text(2));
  job.action = std::move(action);
  ZELK_TRY(description, st.opt_text(3));
  job.description = std::move(description);
  if (what == Read::Whole) {
    ZELK_TRY(spec, st.text(4));
    if (auto parsed = ActionSpec::from_json(spec)) job.spec = std::move(*parsed);
    ZELK_TRY(script, st.text(5));
    job.script = std::move(script);
  } else {
    ZELK_CHECK(expect_text_kind(st, 4));
    ZELK_CHECK(expect_text_kind(st, 5));
  }
  ZELK_TRY(phase, st.text(6));
  job.phase = job_status_from_stored(phase);
  ZELK_TRY(attempt, st.integer(7));
  job.attempt = low32(attempt);
  ZELK_TRY(created_at, st.integer(8));
  job.created_at = bits(created_at);
  ZELK_TRY(started_at, st.integer(9));
  job.started_at = bits(started_at);
  ZELK_TRY(finished_at, st.integer(10));
  job.finished_at = bits(finished_at);
  ZELK_TRY(exit_code, st.integer(11));
  if (exit_code < std::numeric_limits<std::int32_t>::min() ||
      exit_code > std::numeric_limits<std::int32_t>::max())
    return unexpected(
        DbError::database(fmt::format("column 11 (exit_code) holds {}, out of range for i32", exit_code)));
  job.exit_code = static_cast<std::int32_t>(exit_code);
  ZELK_TRY(error, st.text(12));
  job.error = std::move(error);
  ZELK_TRY(tags, st.text(13));
  if (auto parsed = tags_from_json(tags)) job.tags = std::move(*parsed);
  ZELK_TRY(pid, st.opt_integer(14));
  job.pid = map_opt<std::uint32_t>(pid, low32);
  ZELK_TRY(service_id, st.opt_text(15));
  job.service_id = std::move(service_id);
  ZELK_TRY(action_id, st.opt_text(16));
  job.action_id = std::move(action_id);
  ZELK_TRY(run_id, st.opt_integer(17));
  job.run_id = map_opt<std::uint32_t>(run_id, low32);
  ZELK_TRY(is_process, st.integer(18));
  job.is_process = is_process != 0;
  ZELK_TRY(cpu, st.opt_real(19));
  if (cpu) job.cpu_percent = static_cast<float>(*cpu);
  ZELK_TRY(memory, st.opt_integer(20));
  job.memory_bytes = map_opt<std::uint64_t>(memory, bits);
  ZELK_TRY(uptime, st.opt_integer(21));
  job.uptime_secs = map_opt<std::uint64_t>(uptime, bits);
  ZELK_TRY(samples, st.opt_integer(22));
  job.stats_samples = map_opt<std::uint64_t>(samples, bits);
  ZELK_TRY(archived, st.integer(23));
  job.archived = archived != 0;
  ZELK_TRY(proc_start, st.opt_text(24));
  job.proc_start = std::move(proc_start);
  return job;
}

void bind(sql::Statement& st, const Job& job) {
  std::optional<double> cpu;
  if (job.cpu_percent) cpu = static_cast<double>(*job.cpu_percent);
  st.bind(1, job.context_name)
      .bind(2, job.action)
      .bind(3, job.description)
      .bind(4, job.spec.to_json())
      .bind(5, job.script)
      .bind(6, stored_text(job.phase))
      .bind(7, job.attempt)
      .bind(8, job.created_at)
      .bind(9, job.started_at)
      .bind(10, job.finished_at)
      .bind(11, job.exit_code)
      .bind(12, job.error)
      .bind(13, tags_to_json(job.tags))
      .bind(14, job.pid)
      .bind(15, job.service_id)
      .bind(16, job.action_id)
      .bind(17, job.run_id)
      .bind(18, job.is_process)
      .bind(19, cpu)
      .bind(20, job.memory_bytes)
      .bind(21, job.uptime_secs)
      .bind(22, job.stats_samples)
      .bind(23, job.archived)
      .bind(24, job.proc_start);
}

// The service name selects the actions that are the name, or the name and "." or ":" and more:
// byte ranges that the action index serves, since every text that starts with name + "." sorts
// at or above it and below name + "/" ("/" follows "."), and likewise ":" and ";". The name is
// compared byte for byte: no character in it is a pattern, and case counts.
//
// The condition "archived = 0" is kept out of index selection ("+archived"): it holds for nearly
// every row, and planning with its index would make every list read the whole history. Alone, it
// stays a plain term, so that the count is an index-only scan. "archived = 1" is always a plain
// term: the archived rows are few, and the count of the reply visits each of them anyway.
ListQuery list_query(const JobFilter& f, bool high_times) {
  ListQuery q;
  std::vector<std::string> clauses;
  auto param = [&](auto value) {
    q.params.emplace_back(std::move(value));
    return q.params.size();
  };
  if (f.context_name) clauses.push_back(fmt::format("context_name = ?{}", param(*f.context_name)));
  if (f.phase) clauses.push_back(fmt::format("phase = ?{}", param(std::string(stored_text(*f.phase)))));
  if (f.created_after_ms) clauses.push_back(created_clause(true, *f.created_after_ms, high_times, param));
  if (f.created_before_ms) clauses.push_back(created_clause(false, *f.created_before_ms, high_times, param));
  if (f.service_id) clauses.push_back(fmt::format("service_id = ?{}", param(*f.service_id)));
  if (f.action_id) clauses.push_back(fmt::format("action_id = ?{}", param(*f.action_id)));
  if (f.run_id) clauses.push_back(fmt::format("run_id = ?{}", param(static_cast<std::int64_t>(*f.run_id))));
  if (f.zelk_proc_service_name) {
    const auto& name = *f.zelk_proc_service_name;
    const auto exact = param(name);
    const auto dot = param(name + '.');
    const auto past_dot = param(name + '/');
    const auto colon = param(name + ':');
    const auto past_colon = param(name + ';');
    clauses.push_back(
        fmt::format("(action = ?{} OR (action >= ?{} AND action < ?{}) OR (action >= ?{} AND action < ?{}))",
                    exact, dot, past_dot, colon, past_colon));
  }
  const char* archive = f.archived_only ? "archived = 1" : !f.include_archived ? "archived = 0" : nullptr;

  auto where = [&](bool plain_archive) {
    auto all = clauses;
    if (archive) all.push_back(fmt::format("{}{}", plain_archive || f.archived_only ? "" : "+", archive));
    return all.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(all, " AND "));
  };
  q.count_sql = fmt::format("SELECT COUNT(*) FROM jobs {}", where(clauses.empty()));
  q.page_sql = fmt::format("SELECT {} FROM jobs {} ORDER BY created_at DESC, id DESC LIMIT {} OFFSET {}",
                           kSummaryColumns, where(false), f.limit, f.offset);
  return q;
}

}  // namespace zelk::db::job_rows
