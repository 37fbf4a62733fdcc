#include "records/job.hpp"

namespace zelk {

using json::field;

const json::Fields<Job>& Job::fields() {
  static const json::Fields<Job> table{
      "Job",
      field("id", &Job::id),
      field("context_name", &Job::context_name),
      field("action", &Job::action),
      field("description", &Job::description).omit_if_empty(),
      field("spec", &Job::spec),
      field("script", &Job::script),
      field("phase", &Job::phase),
      field("attempt", &Job::attempt),
      field("created_at", &Job::created_at),
      field("started_at", &Job::started_at),
      field("finished_at", &Job::finished_at),
      field("exit_code", &Job::exit_code),
      field("error", &Job::error),
      field("tags", &Job::tags).omit_if_empty(),
      field("pid", &Job::pid).omit_if_empty(),
      field("service_id", &Job::service_id).omit_if_empty(),
      field("action_id", &Job::action_id).omit_if_empty(),
      field("run_id", &Job::run_id).omit_if_empty(),
      field("is_process", &Job::is_process),
      field("cpu_percent", &Job::cpu_percent).omit_if_empty(),
      field("memory_bytes", &Job::memory_bytes).omit_if_empty(),
      field("uptime_secs", &Job::uptime_secs).omit_if_empty(),
      field("stats_samples", &Job::stats_samples).omit_if_empty(),
      field("archived", &Job::archived),
  };
  return table;
}

Job Job::successor() const {
  Job next;
  next.context_name = context_name;
  next.action = action;
  next.description = description;
  next.service_id = service_id;
  next.action_id = action_id;
  next.is_process = is_process;
  return next;
}

JobSummary JobSummary::from_job(const Job& job) {
  const auto nonzero = [](std::uint64_t t) { return t ? std::optional(t) : std::nullopt; };
  JobSummary s;
  s.id = job.id;
  s.context_name = job.context_name;
  if (!job.action.empty()) s.name = job.action;
  s.phase = job.phase;
  s.attempt = job.attempt;
  s.created_at_ms = job.created_at;
  s.started_at_ms = nonzero(job.started_at);
  s.finished_at_ms = nonzero(job.finished_at);
  if (is_terminal(job.phase)) s.exit_code = job.exit_code;
  s.tags = job.tags;
  s.pid = job.pid;
  s.service_id = job.service_id;
  s.action_id = job.action_id;
  s.run_id = job.run_id;
  s.is_process = job.is_process;
  s.cpu_percent = job.cpu_percent;
  s.memory_bytes = job.memory_bytes;
  s.uptime_secs = job.uptime_secs;
  return s;
}

const json::Fields<JobSummary>& JobSummary::fields() {
  static const json::Fields<JobSummary> table{
      "JobSummary",
      field("id", &JobSummary::id),
      field("context_name", &JobSummary::context_name),
      field("name", &JobSummary::name).omit_if_empty(),
      field("phase", &JobSummary::phase),
      field("attempt", &JobSummary::attempt),
      field("created_at_ms", &JobSummary::created_at_ms),
      field("started_at_ms", &JobSummary::started_at_ms).omit_if_empty(),
      field("finished_at_ms", &JobSummary::finished_at_ms).omit_if_empty(),
      field("exit_code", &JobSummary::exit_code).omit_if_empty(),
      field("tags", &JobSummary::tags).omit_if_empty(),
      field("pid", &JobSummary::pid).omit_if_empty(),
      field("service_id", &JobSummary::service_id).omit_if_empty(),
      field("action_id", &JobSummary::action_id).omit_if_empty(),
      field("run_id", &JobSummary::run_id).omit_if_empty(),
      field("is_process", &JobSummary::is_process),
      field("cpu_percent", &JobSummary::cpu_percent).omit_if_empty(),
      field("memory_bytes", &JobSummary::memory_bytes).omit_if_empty(),
      field("uptime_secs", &JobSummary::uptime_secs).omit_if_empty(),
  };
  return table;
}

// In the positional form the nine optional criteria must be given, as null when unset.
const json::Fields<JobFilter>& JobFilter::fields() {
  static const json::Fields<JobFilter> table{
      "JobFilter",
      field("context_name", &JobFilter::context_name).required_in_array(),
      field("phase", &JobFilter::phase).required_in_array(),
      field("zelk_proc_service_name", &JobFilter::zelk_proc_service_name).required_in_array(),
      field("service_id", &JobFilter::service_id).required_in_array(),
      field("action_id", &JobFilter::action_id).required_in_array(),
      field("run_id", &JobFilter::run_id).required_in_array(),
      field("tag", &JobFilter::tag).required_in_array(),
      field("created_after_ms", &JobFilter::created_after_ms).required_in_array(),
      field("created_before_ms", &JobFilter::created_before_ms).required_in_array(),
      field("limit", &JobFilter::limit),
      field("offset", &JobFilter::offset),
      field("include_archived", &JobFilter::include_archived),
      field("archived_only", &JobFilter::archived_only),
  };
  return table;
}

std::string tags_to_json(const std::vector<std::string>& tags) { return json::to_json(tags); }

Result<std::vector<std::string>, json::Error> tags_from_json(std::string_view text) {
  return json::read_json<std::vector<std::string>>(text);
}

}  // namespace zelk
