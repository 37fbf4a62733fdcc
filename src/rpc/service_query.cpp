#include "rpc/service_query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "os/sysmon.hpp"
#include "rpc/service.hpp"

namespace zelk::rpc {

namespace {

bool is_active(JobStatus phase) { return phase == JobStatus::Running || phase == JobStatus::Retrying; }

// The newest run of the service and its member jobs in ascending id; what cannot be read is left
// out.
struct NewestRun {
  std::optional<std::uint32_t> id;
  std::vector<Job> jobs;

  std::vector<Job> active() const {
    std::vector<Job> out;
    for (const auto& job : jobs)
      if (is_active(job.phase)) out.push_back(job);
    return out;
  }
};

NewestRun newest_run(const db::Db& db, const std::string& name) {
  NewestRun newest;
  auto run = db.runs.latest_for_service(name);
  if (!run || !*run) return newest;
  newest.id = (*run)->id;
  auto ids = db.runs.job_ids(*newest.id);
  if (!ids) return newest;
  for (std::uint32_t id : *ids)
    if (auto job = db.jobs.get(id); job && *job) newest.jobs.push_back(std::move(**job));
  return newest;
}

// The word of the latest-finished terminal job; on equal finish times the higher id wins.
std::string last_exit_state(const std::vector<Job>& jobs) {
  const Job* last = nullptr;
  for (const auto& job : jobs)
    if (is_terminal(job.phase) && (!last || job.finished_at >= last->finished_at)) last = &job;
  if (!last) return "inactive";
  switch (last->phase) {
    case JobStatus::Succeeded: return "success";
    case JobStatus::Failed: return "failed";
    default: return "exited";
  }
}

std::uint32_t restart_count(const std::vector<Job>& jobs) {
  std::uint32_t restarts = 0;
  for (const auto& job : jobs)
    if (is_terminal(job.phase) && job.attempt >= 2) restarts += job.attempt - 1;  // wraps
  return restarts;
}

// The fields that service.status and service.status_full share.
Result<Json, RpcError> status_fields(const Params& params, AppState& app, bool full) {
  const db::Db& db = *app.db;
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  // The definition and the run are read in one go: a status is asked for often.
  std::optional<Result<ServiceConfig, RpcError>> loaded;
  NewestRun run;
  db.read_together([&] {
    loaded = load_service_config(db, context, name);
    if (*loaded) run = newest_run(db, name);
  });
  ZELK_TRY(config, std::move(*loaded));

  const auto active =
      std::find_if(run.jobs.begin(), run.jobs.end(), [](const Job& j) { return is_active(j.phase); });
  const bool running = active != run.jobs.end();
  std::string state = running ? "running" : last_exit_state(run.jobs);
  const std::uint32_t pid = running ? active->pid.value_or(0) : 0;

  std::optional<supervisor::ServiceRuntimeState> runtime;
  if (app.service_states) runtime = app.service_states->try_get({context, name});
  auto [word, reason] = apply_service_health(std::move(state), config.service.require_ready, runtime);

  Json out{{"health_reason", reason ? Json(*reason) : Json(nullptr)},
           {"name", name},
           {"pid", pid},
           {"restarts", restart_count(run.jobs)},
           {"state", word}};
  if (full) {
    out["actions"] = config.service.actions.size();
    out["dependencies"] = to_result(dependency_statuses(config.service.dependencies));
  } else {
    out["current_run_id"] = run.id ? Json(*run.id) : Json(nullptr);
  }
  return out;
}

Result<std::vector<ServiceConfig>, RpcError> list_services(const Params& params, const db::Db& db) {
  ZELK_TRY(services, db.services.list(params.string("context")));
  return services;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> apply_service_health(
    std::string state, bool require_ready, const std::optional<supervisor::ServiceRuntimeState>& runtime) {
  if (!runtime) return {std::move(state), std::nullopt};
  if (require_ready && state == "running" && !runtime->ready) state = "starting";
  if (!runtime->health) return {std::move(state), std::nullopt};
  struct Reason {
    std::string operator()(const supervisor::SocketMissing& v) const {
      return "declared socket missing on disk: " + v.socket;
    }
    std::string operator()(const supervisor::ProbeFailed& v) const {
      return fmt::format("probe failed {} times: {}", v.consecutive_failures, v.last_error);
    }
  };
  return {"failed", std::visit(Reason{}, *runtime->health)};
}

RpcResult handle_service_get(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  ZELK_TRY(config, load_service_config(*app.db, params.context(), name));
  return to_result(config);
}

RpcResult handle_service_set(const Params& params, AppState& app) {
  const Json* given = params.member("config");
  auto config = ServiceConfig::from_value(given ? *given : params.value());
  if (!config) return unexpected(RpcError::invalid_params("invalid service config"));
  for (const auto& dep : config->service.dependencies.requires_) {
    auto found = app.db->services.get(config->context_name, dep);
    if (!found || !*found)
      return unexpected(RpcError::invalid_params(fmt::format("required dependency '{}' not found", dep)));
  }
  ZELK_CHECK(app.db->services.upsert(*config));
  return Json{{"name", config->service.name}, {"ok", true}};
}

RpcResult handle_service_delete(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  ZELK_TRY(deleted, app.db->services.remove(params.context(), name));
  if (!deleted) return unexpected(RpcError(code::not_found, fmt::format("service '{}' not found", name)));
  return Json{{"ok", true}};
}

RpcResult handle_service_list(const Params& params, AppState& app) {
  ZELK_TRY(services, list_services(params, *app.db));
  Json names = Json::array();
  for (const auto& config : services) names.push_back(config.service.name);
  return Json{{"value", std::move(names)}};
}

RpcResult handle_service_list_full(const Params& params, AppState& app) {
  ZELK_TRY(services, list_services(params, *app.db));
  return Json{{"value", to_result(services)}};
}

RpcResult handle_service_status(const Params& params, AppState& app) {
  return status_fields(params, app, false);
}

RpcResult handle_service_status_full(const Params& params, AppState& app) {
  return status_fields(params, app, true);
}

RpcResult handle_service_stats(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const auto active = newest_run(*app.db, name).active();
  std::uint32_t pid = 0;
  std::uint64_t memory = 0;
  float cpu = 0;
  if (!active.empty() && active.front().pid.value_or(0) != 0) {
    pid = *active.front().pid;
    if (auto stats = os::sysmon::process_stats(pid)) {
      memory = stats->memory_bytes;
      cpu = stats->cpu_percent;
    }
  }
  return Json{{"cpu_percent", std::isfinite(cpu) ? Json(static_cast<double>(cpu)) : Json(nullptr)},
              {"memory_bytes", memory},
              {"pid", pid}};
}

RpcResult handle_service_children(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  std::vector<std::pair<std::uint32_t, std::string>> children;
  std::vector<std::uint32_t> pids;
  // A summary maps exactly when the whole row does, and holds the pid and the action: one read
  // of the list, without a second read of every row and its specification.
  if (auto listed = app.db->jobs.list_for_service(name)) {
    for (const auto& summary : listed->jobs) {
      const std::uint32_t pid = summary.pid.value_or(0);
      children.emplace_back(pid, summary.name.value_or(""));
      if (pid != 0) pids.push_back(pid);
    }
  }
  std::unordered_map<std::uint32_t, std::uint64_t> memory;
  if (!pids.empty())
    for (const auto& [pid, stats] : os::sysmon::sample_processes(pids)) memory[pid] = stats.memory_bytes;
  return Json{{"children", to_result(child_processes(children, memory))}};
}

RpcResult handle_service_is_running(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  return Json{{"running", !newest_run(*app.db, name).active().empty()}};
}

RpcResult handle_service_why(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  ZELK_TRY(config, load_service_config(*app.db, context, name));
  std::vector<std::string> waiting_on;
  for (const auto& dep : config.service.dependencies.requires_) {
    auto found = app.db->services.get(context, dep);
    if (!found || !*found) waiting_on.push_back("missing dependency: " + dep);
  }
  return Json{{"ascii", ""},
              {"blocked", !waiting_on.empty()},
              {"conflicts_with", Json::array()},
              {"name", name},
              {"waiting_on", waiting_on}};
}

RpcResult handle_service_tree(const Params&, AppState& app) {
  std::string ascii;
  auto services = app.db->services.list(std::nullopt);
  for (const auto& config : services ? *services : std::vector<ServiceConfig>{}) {
    std::vector<std::string> deps;
    for (const auto& r : config.service.dependencies.requires_) deps.push_back("requires:" + r);
    for (const auto& a : config.service.dependencies.after) deps.push_back("after:" + a);
    ascii += fmt::format("{} [{}] -> {}\n", config.service.name, config.context_name,
                         deps.empty() ? std::string("(no deps)") : fmt::format("{}", fmt::join(deps, ", ")));
  }
  return Json{{"ascii", ascii.empty() ? std::string("(no services)") : ascii}};
}

}  // namespace zelk::rpc
