// A job, one execution of an action: the full record that the jobs table keeps, its list form and
// the filter of job lists; and the tag list text of the tags_json columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "records/action_spec.hpp"
#include "records/enums.hpp"

namespace zelk {

// Only written. The default record is the starting point of every new job.
struct Job : json::Record<Job> {
  std::uint32_t id = 0;  // 0 until the store assigns one
  std::string context_name = "core";
  std::string action;
  std::optional<std::string> description;
  ActionSpec spec;     // the job's own copy, taken when the job is created
  std::string script;  // empty: run spec.script
  JobStatus phase = JobStatus::Pending;
  std::uint32_t attempt = 0;
  std::uint64_t created_at = 0;  // milliseconds since the epoch; 0 in started/finished: not yet
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::int32_t exit_code = 0;
  std::string error;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> service_id;
  std::optional<std::string> action_id;
  std::optional<std::uint32_t> run_id;
  bool is_process = false;
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> uptime_secs;
  std::optional<std::uint64_t> stats_samples;  // how many samples the figures average
  bool archived = false;
  // The identity of the running process ("<boot id>:<start ticks>", `os::proc::identity`), for
  // recovery; not part of the record's JSON.
  std::optional<std::string> proc_start;

  // A new pending job of the same action as this one: its context, action, description, service
  // and action links and process flag; every other field at its default.
  Job successor() const;

  static const json::Fields<Job>& fields();
};

// The list form of a job. Only written.
struct JobSummary : json::Record<JobSummary> {
  std::uint32_t id = 0;
  std::string context_name;
  std::optional<std::string> name;  // the job's action, when not empty
  JobStatus phase = JobStatus::Pending;
  std::uint32_t attempt = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::int32_t> exit_code;  // only in the terminal phases
  std::vector<std::string> tags;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> service_id;
  std::optional<std::string> action_id;
  std::optional<std::uint32_t> run_id;
  bool is_process = false;
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> uptime_secs;

  static JobSummary from_job(const Job& job);
  static const json::Fields<JobSummary>& fields();
};

// The filter of job lists. Only read; the default selects every job that is not archived, 100 at
// a time.
struct JobFilter : json::Record<JobFilter> {
  std::optional<std::string> context_name;
  std::optional<JobStatus> phase;
  std::optional<std::string> zelk_proc_service_name;  // action name, or that name then "." or ":"
  std::optional<std::string> service_id;
  std::optional<std::string> action_id;
  std::optional<std::uint32_t> run_id;
  std::optional<std::string> tag;
  std::optional<std::uint64_t> created_after_ms;  // both bounds included
  std::optional<std::uint64_t> created_before_ms;
  std::uint32_t limit = 100;
  std::uint64_t offset = 0;
  bool include_archived = false;
  bool archived_only = false;

  static const json::Fields<JobFilter>& fields();
};

// The tags_json column of jobs and secrets: one compact JSON array of strings.
std::string tags_to_json(const std::vector<std::string>& tags);
Result<std::vector<std::string>, json::Error> tags_from_json(std::string_view text);

}  // namespace zelk
