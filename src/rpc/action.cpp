#include "rpc/action.hpp"

#include <fmt/format.h>

#include "supervisor/cancel.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

RpcError action_not_found(const std::string& name, const std::string& context) {
  return {code::not_found, fmt::format("action '{}' not found in context '{}'", name, context)};
}

}  // namespace

RpcResult handle_action_set(const Params& params, AppState& app) {
  ZELK_TRY(spec, params.record<ActionSpec>("spec"));
  ZELK_CHECK(app.db->actions.upsert(params.context(), spec));
  return Json{{"ok", true}};
}

RpcResult handle_action_get(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  ZELK_TRY(spec, app.db->actions.get(context, name));
  if (!spec) return unexpected(action_not_found(name, context));
  return to_result(*spec);
}

RpcResult handle_action_list(const Params& params, AppState& app) {
  ZELK_TRY(specs, app.db->actions.list(params.string("context")));
  return Json{{"specs", to_result(specs)}};
}

asio::awaitable<RpcResult> handle_action_delete(const Params& params, AppState& app) {
  ZELK_CO_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  const db::Db& db = *app.db;

  // Looked up first: a name that is no action must not cost the jobs that happen to carry it.
  ZELK_CO_TRY(spec, db.actions.get(context, name));
  if (!spec) co_return unexpected(action_not_found(name, context));
  ZELK_CO_TRY(jobs, db.jobs.list_for_action(context, name));
  std::uint64_t deleted_jobs = 0;
  std::uint64_t deleted_runs = 0;
  if (!jobs.jobs.empty()) {
    std::vector<std::uint32_t> ids;
    ids.reserve(jobs.jobs.size());
    for (const auto& job : jobs.jobs) ids.push_back(job.id);
    // Read before any job is touched, so that a failure here leaves everything in place.
    ZELK_CO_TRY(runs, db.runs.list_for_jobs(ids));
    // Past this point failures are skipped: each job and run goes on its own.
    for (const auto id : ids) {
      (void)co_await supervisor::cancel_job(db, id, app.jobs);
      if (auto removed = db.jobs.remove(id); removed && *removed) ++deleted_jobs;
    }
    for (const auto id : runs)
      if (auto removed = db.runs.remove(id); removed && *removed) ++deleted_runs;
  }

  // A delete that ran at the same time may have removed the row first: the action was there when
  // this one began, and the work reported is this call's own, so it is no error.
  ZELK_CO_TRY(removed, db.actions.remove(context, name));
  (void)removed;
  co_return Json{{"deleted_jobs", deleted_jobs}, {"deleted_runs", deleted_runs}, {"ok", true}};
}

}  // namespace zelk::rpc
