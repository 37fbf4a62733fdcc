#include "executor/executor.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/ai_job.hpp"
#include "executor/environment.hpp"
#include "executor/kinds.hpp"
#include "executor/mcp_job.hpp"
#include "executor/outcome.hpp"
#include "executor/process_job.hpp"
#include "executor/pty_job.hpp"
#include "net/runtime.hpp"
#include "os/kill_rules.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";

// The job as loaded; nothing when it is missing or unreadable, which is logged.
std::optional<Job> load_job(const db::Db& db, std::uint32_t job_id) {
  auto loaded = db.jobs.get(job_id);
  if (!loaded) {
    log::error(kTarget, "failed to load job from DB", {{"job_id", job_id}, {"error", loaded.error().text()}});
    return std::nullopt;
  }
  if (!*loaded) log::error(kTarget, "job not found in DB", {{"job_id", job_id}});
  return std::move(*loaded);
}

// The secrets of the job's own context, then the action's variables. A store error leaves the
// secrets out; so does a secret that cannot be a variable, named (never its value) in one warning.
env::Vars build_environment(const db::Db& db, const Job& job) {
  SecretFilter filter;
  filter.context_name = job.context_name;
  auto secrets = db.secrets.list(filter);
  auto built = job_environment(secrets ? *secrets : std::vector<Secret>{}, job.context_name, job.spec.env);
  if (!built.left_out.empty()) {
    std::string keys;
    for (const auto& key : built.left_out) keys += (keys.empty() ? "" : ", ") + debug_quoted(key);
    log::warn(kTarget, "secrets that cannot be variables left out of the job environment",
              {{"job_id", job.id}, {"context", debug_quoted(job.context_name)}, {"keys", keys}});
  }
  return std::move(built.vars);
}

// A service's sockets and readiness marker from its previous run; nothing when it is unknown.
void clear_service_leftovers(const db::Db& db, const Job& job) {
  if (!job.is_process || !job.service_id) return;
  auto service = db.services.get(job.context_name, *job.service_id);
  if (service && *service) cleanup_stale_sockets(*job.service_id, (*service)->service.sockets);
}

// What a job's routine starts from: the row as loaded, its script and its variables.
struct JobStart {
  Job job;
  std::string script;
  env::Vars vars;
};

// The job as loaded with its script settled and its variables built; nothing when it is missing,
// unreadable (logged) or has no script (failed).
std::unique_ptr<JobStart> prepare(const db::Db& db, std::uint32_t job_id) {
  auto loaded = load_job(db, job_id);
  if (!loaded) return nullptr;
  auto start = std::make_unique<JobStart>();
  start->job = std::move(*loaded);
  start->script = start->job.script.empty() ? start->job.spec.script : start->job.script;
  if (start->script.empty()) {
    fail_job(db, start->job, "no script to execute");
    return nullptr;
  }
  start->vars = build_environment(db, start->job);
  return start;
}

// The action's kill rules as one call for the blocking pool; empty when it has none.
std::function<void()> kill_rules(const Job& job) {
  const auto& rules = job.spec.kill_other;
  if (!rules || (rules->port.empty() && rules->process_filters.empty())) return {};
  return [ports = rules->port, filters = rules->process_filters] {
    os::kill_ports_and_patterns(ports, filters);
  };
}

// A routine that is all wait from its start.
asio::awaitable<asio::awaitable<void>> started(asio::awaitable<void> run) { co_return run; }

// The start of the job's routine, giving the wait for its end. Not a coroutine: the start is moved
// into the routine's own frame here, so that no frame above it keeps a copy while the job runs. A
// process job's start keeps the record only until the child runs.
asio::awaitable<asio::awaitable<void>> start_job(std::shared_ptr<const Context> ctx, JobStart& start) {
  auto& [job, script, vars] = start;
  switch (job_kind(job.spec)) {
    case JobKind::Mcp: return started(run_mcp_job(std::move(ctx), std::move(job), std::move(script)));
    case JobKind::Ai: return started(run_ai_job(std::move(ctx), std::move(job), std::move(script)));
    case JobKind::Terminal:
      return started(run_pty_job(std::move(ctx), std::move(job), std::move(script), std::move(vars)));
    case JobKind::Process: break;
  }
  return start_process_job(std::move(ctx), std::move(job), std::move(script), std::move(vars));
}

}  // namespace

asio::awaitable<void> execute_job(std::shared_ptr<const Context> ctx, std::uint32_t job_id) {
  auto start = prepare(*ctx->db, job_id);
  if (!start) co_return;
  if (auto apply = kill_rules(start->job)) co_await net::run_blocking(ctx->blocking, std::move(apply));
  clear_service_leftovers(*ctx->db, start->job);
  auto starting = start_job(std::move(ctx), *start);
  start.reset();
  // The start's frame, with the record, ends before the wait begins.
  auto wait = co_await std::move(starting);
  co_await std::move(wait);
}

}  // namespace zelk::executor
