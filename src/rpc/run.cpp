#include "rpc/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/clock.hpp"
#include "supervisor/cancel.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNeedsName = "missing 'name' parameter (required for ad-hoc runs)";

Result<std::uint32_t, RpcError> run_id_param(const Params& params) {
  return params.id("id", "invalid run id");
}

RpcError run_not_found() { return {code::not_found, "run not found"}; }

Result<RunRecord, RpcError> load_run(const db::Db& db, std::uint32_t id) {
  ZELK_TRY(run, db.runs.get(id));
  if (!run) return unexpected(run_not_found());
  return std::move(*run);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> as_u32(const Json& value) {
  const auto number = as_unsigned(&value);
  if (number && *number <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(*number);
  return std::nullopt;
}

}  // namespace

RpcResult handle_run_create(const Params& params, AppState& app) {
  RunRecord run;
  run.context_name = params.context();
  auto name = non_empty(params.string("name"));
  run.service_id = non_empty(params.string("service_id"));
  if (!name && !run.service_id) return unexpected(RpcError::invalid_params(std::string(kNeedsName)));
  run.name = name ? *name : "service_" + *run.service_id;
  run.created_at = now_ms();
  if (const Json* deps = params.member("dependencies"); deps && deps->is_array())
    for (const auto& element : *deps)
      if (auto id = as_u32(element)) run.dependencies.push_back(*id);
  ZELK_TRY(id, app.db->runs.insert(run));
  return Json{{"id", id}, {"name", run.name}, {"status", stored_text(RunStatus::Created)}};
}

RpcResult handle_run_get(const Params& params, AppState& app) {
  ZELK_TRY(id, run_id_param(params));
  ZELK_TRY(run, load_run(*app.db, id));
  auto jobs = app.db->runs.job_ids(id);
  return Json{{"context_name", run.context_name},
              {"created_at", run.created_at},
              {"dependencies", run.dependencies},
              {"finished_at", run.finished_at},
              {"id", run.id},
              {"jobs", jobs ? *jobs : std::vector<std::uint32_t>{}},
              {"name", run.name},
              {"service_id", run.service_id ? Json(*run.service_id) : Json(nullptr)},
              {"started_at", run.started_at},
              {"status", stored_text(run.status)}};
}

RpcResult handle_run_update(const Params& params, AppState& app) {
  ZELK_TRY(id, run_id_param(params));
  ZELK_TRY(run, load_run(*app.db, id));
  if (auto text = params.string("status")) {
    auto status = json::enum_lookup<RunStatus>(*text);
    if (!status) return unexpected(RpcError::invalid_params("unknown status: " + *text));
    run.status = *status;
  }
  if (auto at = params.unsigned_integer("started_at")) run.started_at = *at;
  if (auto at = params.unsigned_integer("finished_at")) run.finished_at = *at;
  ZELK_CHECK(app.db->runs.update(run));
  return Json{{"ok", true}};
}

asio::awaitable<RpcResult> handle_run_delete(const Params& params, AppState& app) {
  ZELK_CO_TRY(id, run_id_param(params));
  if (auto jobs = app.db->runs.job_ids(id))
    for (std::uint32_t job : *jobs) {
      (void)co_await supervisor::cancel_job(*app.db, job, app.jobs);
      (void)app.db->jobs.remove(job);
    }
  ZELK_CO_TRY(deleted, app.db->runs.remove(id));
  if (!deleted) co_return unexpected(run_not_found());
  co_return Json{{"ok", true}};
}

RpcResult handle_run_list(const Params& params, AppState& app) {
  std::optional<std::uint32_t> limit;
  if (auto n = params.unsigned_integer("limit")) limit = static_cast<std::uint32_t>(*n);  // the low 32 bits
  const auto scope = params.flag("archived_only")      ? db::ArchiveScope::ArchivedOnly
                     : params.flag("include_archived") ? db::ArchiveScope::All
                                                       : db::ArchiveScope::Active;
  ZELK_TRY(runs, app.db->runs.list(params.string("context"), limit, scope));
  return Json{{"runs", run_list_to_value(runs)}, {"total", runs.size()}};
}

RpcResult handle_run_add_job(const Params& params, AppState& app) {
  ZELK_TRY(id, run_id_param(params));
  const Json* member = params.member("job_id");
  const auto job_id = member ? as_u32(*member) : std::nullopt;
  if (!job_id) return unexpected(missing("job_id"));
  ZELK_CHECK(app.db->runs.link_job(id, *job_id));
  return Json{{"ok", true}};
}

RpcResult handle_run_get_jobs(const Params& params, AppState& app) {
  ZELK_TRY(id, run_id_param(params));
  ZELK_TRY(jobs, app.db->runs.job_ids(id));
  return Json{{"job_ids", jobs}};
}

namespace {

constexpr std::size_t kJobsPerCommit = 64;

Job run_job(const std::string& context, const std::string& action, ActionSpec spec, std::uint32_t run_id) {
  Job job;
  job.context_name = context;
  job.action = action;
  job.description = spec.description;
  job.script = spec.script;
  job.is_process = spec.is_process;
  job.spec = std::move(spec);
  job.created_at = now_ms();
  job.action_id = action;
  job.run_id = run_id;
  return job;
}

}  // namespace

RpcResult handle_run_create_with_jobs(const Params& params, AppState& app) {
  const db::Db& db = *app.db;
  const std::string context = params.context();
  const Json* list = params.member("actions");
  if (!list || !list->is_array() || list->empty())
    return unexpected(RpcError::invalid_params("missing or empty 'actions' array"));
  std::vector<std::string> actions;
  for (const auto& element : *list)
    if (element.is_string()) actions.push_back(element.get<std::string>());
  if (actions.empty())
    return unexpected(RpcError::invalid_params("actions array must contain action name strings"));
  auto name = non_empty(params.string("name"));
  if (!name) return unexpected(RpcError::invalid_params(std::string(kNeedsName)));

  // Every action is read before anything is written, so that an error leaves nothing behind.
  std::vector<ActionSpec> specs;
  for (const auto& action : actions) {
    ZELK_TRY(spec, db.actions.get(context, action));
    if (!spec)
      return unexpected(
          RpcError::invalid_params(fmt::format("action '{}' not found in context '{}'", action, context)));
    specs.push_back(std::move(*spec));
  }

  RunRecord run;
  run.name = *name;
  run.context_name = context;
  run.created_at = now_ms();
  ZELK_TRY(run_id, db.runs.insert(run));
  run.id = run_id;

  // The jobs go in batches of one commit each: a commit per row made a big run hold the store
  // for seconds, and a batch holds it only for a moment, so that other callers and the ticks get
  // their turn in between. A failure ends the call with its error, as the first failed row did.
  std::vector<std::uint32_t> job_ids;
  for (std::size_t from = 0; from < actions.size(); from += kJobsPerCommit) {
    const std::size_t to = std::min(actions.size(), from + kJobsPerCommit);
    std::vector<std::uint32_t> batch;
    ZELK_CHECK(db.write_together([&]() -> Result<void, db::DbError> {
      for (std::size_t i = from; i < to; ++i) {
        ZELK_TRY(job_id, db.jobs.save(run_job(context, actions[i], std::move(specs[i]), run_id)));
        ZELK_CHECK(db.runs.link_job(run_id, job_id));
        batch.push_back(job_id);
      }
      return {};
    }));
    job_ids.insert(job_ids.end(), batch.begin(), batch.end());
  }
  run.status = RunStatus::Starting;
  run.started_at = now_ms();
  ZELK_CHECK(db.runs.update(run));
  return Json{{"id", run_id}, {"jobs", job_ids}};
}

}  // namespace zelk::rpc
