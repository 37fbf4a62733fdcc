#include "rpc/service.hpp"

#include <fmt/format.h>

#include <iterator>

#include "supervisor/cancel.hpp"
#include "supervisor/service_order.hpp"
#include "supervisor/service_start.hpp"

namespace zelk::rpc {

namespace {

using supervisor::ActionFault;
using supervisor::ActionFaults;

// Cancels each job; gives the number of calls and of those that succeeded.
struct Cancelled {
  std::uint32_t calls = 0;
  std::uint32_t succeeded = 0;
};
Cancelled cancel_all(const db::Db& db, const std::vector<Job>& jobs) {
  Cancelled n;
  for (const auto& job : jobs) {
    ++n.calls;
    if (supervisor::cancel_job(db, job.id)) ++n.succeeded;
  }
  return n;
}

// Stops the jobs together, each the way its action asks; counted as `cancel_all` counts.
Cancelled stop_all_of(const db::Db& db, const std::vector<Job>& jobs) {
  Cancelled n;
  for (const auto& saved : supervisor::stop_jobs(db, jobs)) {
    ++n.calls;
    if (saved) ++n.succeeded;
  }
  return n;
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

RpcResult handle_service_start(const Params& params, AppState& app) {
  const db::Db& db = *app.db;
  const std::string context = params.context();
  ZELK_TRY(name, params.required_string("name"));
  ZELK_TRY(config, load_service_config(db, context, name));
  const bool replace = params.boolean("replace_existing_jobs").value_or(true);

  // Every action is read before anything changes, so that an error leaves the service as it was.
  const supervisor::ServiceLaunch launch{.context = context,
                                         .service = name,
                                         .actions = config.service.actions,
                                         .description = "Start service " + name,
                                         .faults = ActionFaults::StopAtFirst};
  auto actions = supervisor::look_up_actions(db, launch);
  if (!actions.faults.empty()) return unexpected(start_error(actions.faults.front(), context));

  // Kept jobs stay unarchived, so that dispatch and the lists still see them.
  if (replace) {
    stop_all_of(db, open_jobs_of_service(db, name));
    (void)db.jobs.archive_for_service(name);
    if (auto runs = db.runs.archive_for_service(name))
      for (std::uint32_t run : *runs) (void)db.jobs.archive_for_run(run);
  }

  if (config.service.actions.empty()) return unexpected(RpcError::invalid_params("service has no actions"));
  ZELK_TRY(outcome, supervisor::write_launch(db, launch, std::move(actions)));
  if (!outcome.faults.empty()) return unexpected(start_error(outcome.faults.front(), context));
  return Json{{"job_id", outcome.job_ids.front()}, {"ok", true}, {"run_id", outcome.run_id}};
}

RpcResult handle_service_stop(const Params& params, AppState& app) {
  const db::Db& db = *app.db;
  const std::string context = params.context();
  ZELK_TRY(name, params.required_string("name"));
  const bool remove_jobs = params.flag("remove_jobs");

  const auto dependents = supervisor::service_dependents(list_or_empty(db, context), name);
  std::vector<Job> jobs;
  for (const auto& dependent : dependents) append(jobs, open_jobs_of_service(db, dependent));
  append(jobs, open_jobs_of_service(db, name));
  const std::uint32_t cancelled = stop_all_of(db, jobs).calls;
  if (remove_jobs) (void)db.jobs.archive_for_service(name);
  return Json{{"cancelled", cancelled}, {"ok", true}, {"stopped_dependents", dependents}};
}

RpcResult handle_service_restart(const Params& params, AppState& app) {
  auto stopped = handle_service_stop(params, app);
  if (!stopped && stopped.error().code != code::not_found) return stopped;
  return handle_service_start(params, app);
}

RpcResult handle_service_kill(const Params& params, AppState& app) {
  // `signal` has no effect: cancelling terminates each tree its own way.
  ZELK_TRY(name, params.required_string("name"));
  const auto killed = cancel_all(*app.db, open_jobs_of_service(*app.db, name)).calls;
  return Json{{"killed", killed}, {"ok", true}};
}

RpcResult handle_service_start_all(const Params&, AppState& app) {
  const db::Db& db = *app.db;
  std::vector<std::string> started;
  for (const auto& config : list_or_empty(db, std::nullopt)) {
    if (config.service.class_ != ServiceClass::User || config.service.actions.empty()) continue;
    auto outcome = launch_in_own_context(db, config, "Start");
    if (outcome && !outcome->job_ids.empty()) started.push_back(config.service.name);
  }
  return Json{{"ok", true}, {"started", started}};
}

RpcResult handle_service_stop_all(const Params&, AppState& app) {
  const db::Db& db = *app.db;
  std::vector<Job> jobs;
  for (const auto& config : list_or_empty(db, std::nullopt))
    if (config.service.class_ == ServiceClass::User)
      append(jobs, open_jobs_of_service(db, config.service.name));
  const std::uint64_t stopped = stop_all_of(db, jobs).succeeded;
  return Json{{"ok", true}, {"stopped", stopped}};
}

RpcResult handle_service_reset_failed(const Params& params, AppState& app) {
  const db::Db& db = *app.db;
  const bool force = params.flag("force");
  ZELK_TRY(services, db.services.list(std::nullopt));
  std::vector<std::string> respawned, left_alone;
  for (const auto& config : services) {
    const auto& name = config.service.name;
    if (config.service.class_ != ServiceClass::User) continue;
    std::optional<supervisor::ServiceRuntimeState> state;
    if (app.service_states) state = app.service_states->get({config.context_name, name});
    const bool verdict = state && state->health;
    if (!force && latest_run_id_of_service(db, name) && !verdict) {
      left_alone.push_back(name);
      continue;
    }
    cancel_all(db, open_jobs_of_service(db, name));
    (void)db.jobs.archive_for_service(name);
    if (auto run = db.runs.latest_for_service(name); run && *run) (void)db.runs.remove((*run)->id);
    if (config.service.actions.empty()) continue;
    auto outcome = launch_in_own_context(db, config, "Reset");
    if (outcome && !outcome->job_ids.empty()) respawned.push_back(name);
  }
  return Json{{"force", force}, {"left_alone", left_alone}, {"ok", true}, {"respawned", respawned}};
}

}  // namespace zelk::rpc
