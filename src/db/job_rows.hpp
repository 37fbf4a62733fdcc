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

// The 24 columns that every read of whole jobs selects, run_id before is_process.
inline constexpr const char* kColumns =
    "id, context_name, action, description, spec_json, script, phase, attempt, created_at, started_at, "
    "finished_at, exit_code, error, tags_json, pid, service_id, action_id, run_id, is_process, cpu_percent, "
    "memory_bytes, uptime_secs, stats_samples, archived";

// The same columns for a summary, which needs neither the specification nor the script: only
// their kinds are read, so that a row maps (or fails to) exactly as a whole job would, without
// loading or parsing the JSON text.
inline constexpr const char* kSummaryColumns =
    "id, context_name, action, description, typeof(spec_json), typeof(script), phase, attempt, created_at, "
    "started_at, finished_at, exit_code, error, tags_json, pid, service_id, action_id, run_id, is_process, "
    "cpu_percent, memory_bytes, uptime_secs, stats_samples, archived";

enum class Read { Whole, Summary };

// The job of the current row. A column of another kind than its field takes fails the row; the
// JSON columns never do (they give the default specification or no tags).
sql::DbResult<Job> read(const sql::Statement& st, Read what = Read::Whole);

// Binds ?1 to ?23 from the job, in the order of kColumns without id.
void bind(sql::Statement& st, const Job& job);

struct ListQuery {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::variant<std::string, std::int64_t>> params;  // bound alike to both
};

ListQuery list_query(const JobFilter& filter);

}  // namespace zelk::db::job_rows
