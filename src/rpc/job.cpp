#include "rpc/job.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"
#include "os/sysmon.hpp"
#include "records/job_results.hpp"
#include "records/templates.hpp"
#include "supervisor/cancel.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

bool is_active(JobStatus phase) { return phase == JobStatus::Running || phase == JobStatus::Retrying; }

RpcError job_not_found(std::uint32_t id) {
  return {code::job_not_found, fmt::format("job {} not found", id)};
}

Json ok() { return Json{{"ok", true}}; }

// What job.create and job.retry answer: the new job, which always starts pending.
Json created(std::uint32_t id) { return Json{{"id", id}, {"phase", json::enum_name(JobStatus::Pending)}}; }

// Fills the placeholders of the texts that the job runs from its inputs, then hands every input to
// the job as the variable ZELK_INPUT_<KEY>, which overrides an entry of the same name. An AI job
// runs no process, so it gets no variables. Inputs are visited in ascending key order, so of two
// keys that upper-case alike the later one wins.
void apply_inputs(ActionSpec& spec, const Json& inputs) {
  spec.script = templates::render(spec.script, inputs);
  templates::render_env(spec.env, inputs);
  if (spec.ai_config) {
    spec.ai_config->system_prompt = templates::render(spec.ai_config->system_prompt, inputs);
    spec.ai_config->model = templates::render(spec.ai_config->model, inputs);
  }
  if (spec.interpreter == Interpreter::Ai) return;
  for (const auto& [key, value] : inputs.items())
    spec.env.insert_or_assign("ZELK_INPUT_" + to_upper(key),
                              value.is_string() ? value.get<std::string>() : json::dump(value));
}

// The filter of job.cancel_bulk. Unlike a listing, a filter that does not read is refused: a
// mistyped criterion or key must not widen what is cancelled, as a skipped key would.
Result<JobFilter, RpcError> cancel_filter(const Params& params) {
  const Json* member = params.member("filter");
  const Json& value = member ? *member : params.value();
  if (value.is_null()) return JobFilter{};
  if (value.is_object()) {
    const auto& fields = JobFilter::fields();
    for (const auto& [key, item] : value.items()) {
      std::size_t k = 0;
      while (k < fields.size() && fields[k].key() != key) ++k;
      if (k == fields.size())
        return unexpected(RpcError::invalid_params(fmt::format("unknown filter key `{}`", key)));
    }
  }
  return read_record<JobFilter>(value);
}

}  // namespace

Result<std::uint32_t, RpcError> job_id_param(const Params& params) {
  const Json* value = params.member("id");
  if (!value) value = params.member("sid");
  return read_id(value, "id", "invalid job id");
}

Result<Job, RpcError> load_job(const db::Db& db, std::uint32_t id) {
  ZELK_TRY(job, db.jobs.get(id));
  if (!job) return unexpected(job_not_found(id));
  return std::move(*job);
}

Result<Job, RpcError> load_job(const Params& params, const db::Db& db) {
  ZELK_TRY(id, job_id_param(params));
  return load_job(db, id);
}

RpcResult handle_job_create(const Params& params, AppState& app) {
  ZELK_TRY(spec, params.record<ActionSpec>("spec"));
  if (const Json* inputs = params.member("inputs"); inputs && inputs->is_object() && !inputs->empty())
    apply_inputs(spec, *inputs);

  Job job;
  job.context_name = params.context();
  job.action = spec.name;
  job.description = spec.description;
  job.script = spec.script;
  job.created_at = now_ms();
  job.tags = spec.tags;
  job.action_id = spec.name;
  job.is_process = spec.is_process;
  job.spec = std::move(spec);
  ZELK_TRY(id, app.db->jobs.save(job));
  return created(id);
}

RpcResult handle_job_get(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  return to_result(job);
}

RpcResult handle_job_list(const Params& params, AppState& app) {
  // An unreadable filter lists as no filter.
  const JobFilter filter = params.record<JobFilter>("filter").value_or(JobFilter{});
  ZELK_TRY(page, app.db->jobs.list(filter));
  // Live figures come from the sampler's cache; a listing never samples a process.
  for (auto& job : page.jobs) {
    if (!job.pid) continue;
    if (auto stats = os::sysmon::cached_stats(*job.pid)) {
      job.cpu_percent = stats->cpu_percent;
      job.memory_bytes = stats->memory_bytes;
      job.uptime_secs = stats->uptime_secs;
    }
  }
  return to_result(page);
}

RpcResult handle_job_status(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  return to_result(JobSummary::from_job(job));
}

asio::awaitable<RpcResult> handle_job_cancel(const Params& params, AppState& app) {
  ZELK_CO_TRY(id, job_id_param(params));
  auto cancelled = co_await supervisor::cancel_job(*app.db, id, app.jobs);
  if (!cancelled) co_return unexpected(RpcError(code::cancel_failed, std::move(cancelled).error()));
  co_return ok();
}

asio::awaitable<RpcResult> handle_job_cancel_bulk(const Params& params, AppState& app) {
  ZELK_CO_TRY(filter, cancel_filter(params));
  JobCancelBulkResult result;
  // One page only; a failed listing cancels nothing, and a failed cancellation is not counted.
  if (auto page = app.db->jobs.list(filter)) {
    for (const auto& job : page->jobs) {
      if (is_terminal(job.phase))
        ++result.already_terminal;
      else if (co_await supervisor::cancel_job(*app.db, job.id, app.jobs))
        ++result.cancelled;
    }
  }
  co_return to_result(result);
}

RpcResult handle_job_retry(const Params& params, AppState& app) {
  ZELK_TRY(old, load_job(params, *app.db));
  if (!is_terminal(old.phase))
    return unexpected(RpcError(code::job_refused, "cannot retry a non-terminal job"));

  Job job = old.successor();
  job.spec = std::move(old.spec);
  job.script = std::move(old.script);
  job.tags = std::move(old.tags);
  job.created_at = now_ms();
  ZELK_TRY(id, app.db->jobs.save(job));
  return created(id);
}

asio::awaitable<RpcResult> handle_job_delete(const Params& params, AppState& app) {
  ZELK_CO_TRY(id, job_id_param(params));
  // The lookup only guards a running job; if it fails, the delete still decides.
  if (auto found = app.db->jobs.get(id); found && *found && is_active((*found)->phase)) {
    if (!params.flag("force"))
      co_return unexpected(RpcError(code::job_refused, "job is running; use force=true to delete"));
    (void)co_await supervisor::cancel_job(*app.db, id, app.jobs);
  }
  ZELK_CO_TRY(deleted, app.db->jobs.remove(id));
  if (!deleted) co_return unexpected(job_not_found(id));
  co_return ok();
}

RpcResult handle_job_purge(const Params& params, AppState& app) {
  const auto older_than_ms = params.unsigned_integer("older_than_ms");
  if (!older_than_ms) return unexpected(missing("older_than_ms"));
  return to_result(app.db->jobs.purge(*older_than_ms, params.flag("dry_run")));
}

RpcResult handle_job_stats(const Params&, AppState& app) {
  ZELK_TRY(stats, app.db->jobs.stats());
  return to_result(stats);
}

RpcResult handle_job_attempts(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  const std::uint32_t max_attempts = job.spec.retry_policy ? job.spec.retry_policy->max_attempts : 1;
  return Json{{"attempts", job.attempt}, {"max_attempts", max_attempts}};
}

RpcResult handle_job_elapsed_ms(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  std::uint64_t elapsed = 0;
  if (job.started_at != 0) {
    const std::uint64_t end = job.finished_at != 0 ? job.finished_at : now_ms();
    elapsed = end > job.started_at ? end - job.started_at : 0;
  }
  return Json{{"elapsed_ms", elapsed}};
}

RpcResult handle_job_is_running(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  return Json{{"running", is_active(job.phase)}};
}

RpcResult handle_job_process_stats(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  const std::uint32_t pid = job.pid.value_or(0);
  // A fresh sample of exactly this process.
  const auto stats = pid != 0 ? os::sysmon::process_stats(pid) : std::nullopt;
  const os::sysmon::ProcStats figures = stats.value_or(os::sysmon::ProcStats{});
  return Json{{"cpu_percent", static_cast<double>(figures.cpu_percent)},
              {"memory_bytes", figures.memory_bytes},
              {"pid", pid}};
}

}  // namespace zelk::rpc
