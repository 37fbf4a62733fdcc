// How a job row maps to and from a Job, and how a JobFilter becomes the two statements of a job
// list. Shared by the job store's operations; the list statements are also what the tests plan.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "db/sqlite.hpp"
#include "records/job.hpp"

namespace zelk::db::job_rows {

// The 25 columns that every read of whole jobs selects, run_id before is_process.
inline constexpr const char* kColumns =
    "id, context_name, action, description, spec_json, script, phase, attempt, created_at, started_at, "
    "finished_at, exit_code, error, tags_json, pid, service_id, action_id, run_id, is_process, cpu_percent, "
    "memory_bytes, uptime_secs, stats_samples, archived, proc_start";

// The same columns for a summary, which needs neither the specification nor the script: only
// their kinds are read, so that a row maps (or fails to) exactly as a whole job would, without
// loading or parsing the JSON text.
inline constexpr const char* kSummaryColumns =
    "id, context_name, action, description, typeof(spec_json), typeof(script), phase, attempt, created_at, "
    "started_at, finished_at, exit_code, error, tags_json, pid, service_id, action_id, run_id, is_process, "
    "cpu_percent, memory_bytes, uptime_secs, stats_samples, archived, proc_start";

// The condition and order of a service's open jobs (?1 the service id): every phase but the three
// settled ones, as ranges around them, since an unknown phase reads as pending and is open too.
// Each range repeats the service, so that each is one search of the service and phase index.
inline constexpr const char* kOpenOfService =
    "WHERE ((service_id = ?1 AND phase < 'cancelled') "
    "OR (service_id = ?1 AND phase > 'cancelled' AND phase < 'failed') "
    "OR (service_id = ?1 AND phase > 'failed' AND phase < 'succeeded') "
    "OR (service_id = ?1 AND phase > 'succeeded')) AND +archived = 0 "
    "ORDER BY created_at DESC, id DESC";

enum class Read { Whole, Summary };

// The job of the current row. A column of another kind than its field takes fails the row; the
// JSON columns never do (they give the default specification or no tags).
sql::DbResult<Job> read(const sql::Statement& st, Read what = Read::Whole);

// Binds ?1 to ?24 from the job, in the order of kColumns without id.
void bind(sql::Statement& st, const Job& job);

struct ListQuery {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::variant<std::string, std::int64_t>> params;  // bound alike to both
};

// `high_times` tells whether a row may hold a creation time from 2^63 up; when none does, the
// creation bounds are plain ranges.
ListQuery list_query(const JobFilter& filter, bool high_times = true);

}  // namespace zelk::db::job_rows
