#include "rpc/service.hpp"

#include <fmt/format.h>

#include <iterator>

#include "supervisor/cancel.hpp"
#include "supervisor/service_order.hpp"
#include "supervisor/service_start.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

using supervisor::ActionFault;
using supervisor::ActionFaults;

// Cancels each job, one after the other; gives the number of calls and of those that succeeded.
struct Cancelled {
  std::uint32_t calls = 0;
  std::uint32_t succeeded = 0;
};
asio::awaitable<Cancelled> cancel_all(const AppState& app, std::vector<Job> jobs) {
  Cancelled n;
  for (const auto& job : jobs) {
    ++n.calls;
    if (co_await supervisor::cancel_job(*app.db, job.id, app.jobs)) ++n.succeeded;
  }
  co_return n;
}

// Stops the jobs together, each the way its action asks; counted as `cancel_all` counts.
asio::awaitable<Cancelled> stop_all_of(const AppState& app, std::vector<Job> jobs) {
  Cancelled n;
  const auto saved = co_await supervisor::stop_jobs(*app.db, std::move(jobs), app.jobs);
  for (const auto& one : saved) {
    ++n.calls;
    if (one) ++n.succeeded;
  }
  co_return n;
}

void append(std::vector<Job>& to, std::vector<Job> more) {
  std::move(more.begin(), more.end(), std::back_inserter(to));
}

std::vector<ServiceConfig> list_or_empty(const db::Db& db, const std::optional<std::string>& context) {
  auto services = db.services.list(context);
  return services ? std::move(*services) : std::vector<ServiceConfig>{};
}

// The user services that start_all and reset_failed start, and how they do it.
Result<supervisor::LaunchOutcome, db::DbError> launch_in_own_context(const db::Db& db,
                                                                     const ServiceConfig& config,
                                                                     const char* verb) {
  return supervisor::launch_service(db,
                                    {.context = config.context_name,
                                     .service = config.service.name,
                                     .actions = config.service.actions,
                                     .description = fmt::format("{} service {}", verb, config.service.name),
                                     .faults = ActionFaults::SkipAction});
}

// The reply to a start that an action's lookup or its job's insert ended.
RpcError start_error(const ActionFault& fault, const std::string& context) {
  if (fault.error) return RpcError(*fault.error);
  return RpcError(code::not_found,
                  fmt::format("action '{}' not found in context '{}'", fault.action, context));
}

}  // namespace

Result<ServiceConfig, RpcError> load_service_config(const db::Db& db, const std::string& context,
                                                    const std::string& name) {
  ZELK_TRY(config, db.services.get(context, name));
  if (!config) return unexpected(RpcError(code::not_found, fmt::format("service '{}' not found", name)));
  return std::move(*config);
}

std::optional<std::uint32_t> latest_run_id_of_service(const db::Db& db, const std::string& name) {
  auto run = db.runs.latest_for_service(name);
  if (!run || !*run) return std::nullopt;
  return (*run)->id;
}

std::vector<Job> open_jobs_of_service(const db::Db& db, const std::string& name) {
  auto open = db.jobs.open_for_service(name);
  return open ? std::move(*open) : std::vector<Job>{};
}

namespace {

// A start read in full before anything changes: the definition and each of its actions, so that
// an error leaves the service as it was.
struct CheckedStart {
  supervisor::ServiceLaunch launch;
  supervisor::ActionLookup actions;
};

Result<CheckedStart, RpcError> check_start(const Params& params, const db::Db& db) {
  std::string context = params.context();
  ZELK_TRY(name, params.required_string("name"));
  ZELK_TRY(config, load_service_config(db, context, name));
  supervisor::ServiceLaunch launch{.context = std::move(context),
                                   .service = name,
                                   .actions = std::move(config.service.actions),
                                   .description = "Start service " + name,
                                   .faults = ActionFaults::StopAtFirst};
  auto actions = supervisor::look_up_actions(db, launch);
  if (!actions.faults.empty()) return unexpected(start_error(actions.faults.front(), launch.context));
  return CheckedStart{std::move(launch), std::move(actions)};
}

// The rest of a start, with the service's turn held.
asio::awaitable<RpcResult> start_checked(const AppState& app, CheckedStart start, bool replace) {
  const db::Db& db = *app.db;
  const auto& launch = start.launch;
  // Kept jobs stay unarchived, so that dispatch and the lists still see them.
  if (replace) {
    co_await stop_all_of(app, open_jobs_of_service(db, launch.service));
    (void)db.jobs.archive_for_service(launch.service);
    supervisor::archive_service_runs(db, launch.service);
  }

  if (launch.actions.empty()) co_return unexpected(RpcError::invalid_params("service has no actions"));
  ZELK_CO_TRY(outcome, supervisor::write_launch(db, launch, std::move(start.actions)));
  if (!outcome.faults.empty()) co_return unexpected(start_error(outcome.faults.front(), launch.context));
  co_return Json{{"job_id", outcome.job_ids.front()}, {"ok", true}, {"run_id", outcome.run_id}};
}

// service.stop with the service's turn held.
asio::awaitable<Json> stop_service(const AppState& app, const std::string& context, const std::string& name,
                                   bool remove_jobs) {
  const db::Db& db = *app.db;
  const auto dependents = supervisor::service_dependents(list_or_empty(db, context), name);
  std::vector<Job> jobs;
  for (const auto& dependent : dependents) append(jobs, open_jobs_of_service(db, dependent));
  append(jobs, open_jobs_of_service(db, name));
  const Cancelled cancelled = co_await stop_all_of(app, std::move(jobs));
  if (remove_jobs) (void)db.jobs.archive_for_service(name);
  co_return Json{{"cancelled", cancelled.calls}, {"ok", true}, {"stopped_dependents", dependents}};
}

}  // namespace

asio::awaitable<RpcResult> handle_service_start(const Params& params, AppState& app) {
  ZELK_CO_TRY(start, check_start(params, *app.db));
  const bool replace = params.boolean("replace_existing_jobs").value_or(true);
  const auto turn = co_await supervisor::ServiceTurn::take(start.launch.service);
  co_return co_await start_checked(app, std::move(start), replace);
}

asio::awaitable<RpcResult> handle_service_stop(const Params& params, AppState& app) {
  const std::string context = params.context();
  ZELK_CO_TRY(name, params.required_string("name"));
  const auto turn = co_await supervisor::ServiceTurn::take(name);
  co_return co_await stop_service(app, context, name, params.flag("remove_jobs"));
}

// The start is checked before the stop, so that a definition that cannot start leaves the service
// running; the turn is held from the stop to the end of the start.
asio::awaitable<RpcResult> handle_service_restart(const Params& params, AppState& app) {
  ZELK_CO_TRY(start, check_start(params, *app.db));
  const bool replace = params.boolean("replace_existing_jobs").value_or(true);
  const auto turn = co_await supervisor::ServiceTurn::take(start.launch.service);
  (void)co_await stop_service(app, start.launch.context, start.launch.service, params.flag("remove_jobs"));
  co_return co_await start_checked(app, std::move(start), replace);
}

asio::awaitable<RpcResult> handle_service_kill(const Params& params, AppState& app) {
  // `signal` has no effect: cancelling terminates each tree its own way.
  ZELK_CO_TRY(name, params.required_string("name"));
  const Cancelled killed = co_await cancel_all(app, open_jobs_of_service(*app.db, name));
  co_return Json{{"killed", killed.calls}, {"ok", true}};
}

asio::awaitable<RpcResult> handle_service_start_all(const Params&, AppState& app) {
  const db::Db& db = *app.db;
  std::vector<std::string> started;
  for (const auto& config : list_or_empty(db, std::nullopt)) {
    if (config.service.class_ != ServiceClass::User || config.service.actions.empty()) continue;
    const auto turn = co_await supervisor::ServiceTurn::take(config.service.name);
    auto outcome = launch_in_own_context(db, config, "Start");
    if (outcome && !outcome->job_ids.empty()) started.push_back(config.service.name);
  }
  co_return Json{{"ok", true}, {"started", started}};
}
asio::awaitable<RpcResult> handle_service_stop_all(const Params&, AppState& app) {
  const db::Db& db = *app.db;
  std::vector<Job> jobs;
  for (const auto& config : list_or_empty(db, std::nullopt))
    if (config.service.class_ == ServiceClass::User)
      append(jobs, open_jobs_of_service(db, config.service.name));
  const Cancelled stopped = co_await stop_all_of(app, std::move(jobs));
  co_return Json{{"ok", true}, {"stopped", stopped.succeeded}};
}

asio::awaitable<RpcResult> handle_service_reset_failed(const Params& params, AppState& app) {
  const db::Db& db = *app.db;
  const bool force = params.flag("force");
  ZELK_CO_TRY(services, db.services.list(std::nullopt));
  std::vector<std::string> respawned, left_alone;
  for (const auto& config : services) {
    const auto& name = config.service.name;
    if (config.service.class_ != ServiceClass::User) continue;
    const auto turn = co_await supervisor::ServiceTurn::take(name);
    std::optional<supervisor::ServiceRuntimeState> state;
    if (app.service_states) state = app.service_states->get({config.context_name, name});
    const bool verdict = state && state->health;
    if (!force && latest_run_id_of_service(db, name) && !verdict) {
      left_alone.push_back(name);
      continue;
    }
    co_await cancel_all(app, open_jobs_of_service(db, name));
    (void)db.jobs.archive_for_service(name);
    if (auto run = db.runs.latest_for_service(name); run && *run) (void)db.runs.remove((*run)->id);
    if (config.service.actions.empty()) continue;
    auto outcome = launch_in_own_context(db, config, "Reset");
    if (outcome && !outcome->job_ids.empty()) respawned.push_back(name);
  }
  co_return Json{{"force", force}, {"left_alone", left_alone}, {"ok", true}, {"respawned", respawned}};
}

}  // namespace zelk::rpc
