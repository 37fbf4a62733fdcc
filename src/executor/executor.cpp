#include "executor/executor.hpp"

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

// One routine per kind.
asio::awaitable<void> run_job(std::shared_ptr<const Context> ctx, Job job, std::string script,
                              env::Vars vars) {
  switch (job_kind(job.spec)) {
    case JobKind::Mcp: co_await run_mcp_job(std::move(ctx), std::move(job), std::move(script)); break;
    case JobKind::Ai: co_await run_ai_job(std::move(ctx), std::move(job), std::move(script)); break;
    case JobKind::Terminal:
      co_await run_pty_job(std::move(ctx), std::move(job), std::move(script), std::move(vars));
      break;
    case JobKind::Process:
      co_await run_process_job(std::move(ctx), std::move(job), std::move(script), std::move(vars));
      break;
  }
}

}  // namespace

asio::awaitable<void> execute_job(std::shared_ptr<const Context> ctx, std::uint32_t job_id) {
  const db::Db& db = *ctx->db;
  auto loaded = load_job(db, job_id);
  if (!loaded) co_return;
  Job job = std::move(*loaded);

  std::string script = job.script.empty() ? job.spec.script : job.script;
  if (script.empty()) {
    fail_job(db, job, "no script to execute");
    co_return;
  }
  env::Vars vars = build_environment(db, job);

  if (const auto& rules = job.spec.kill_other;
      rules && (!rules->port.empty() || !rules->process_filters.empty())) {
    auto apply = [ports = rules->port, filters = rules->process_filters] {
      os::kill_ports_and_patterns(ports, filters);
    };
    co_await net::run_blocking(ctx->blocking, std::move(apply));
  }
  clear_service_leftovers(db, job);

  co_await run_job(std::move(ctx), std::move(job), std::move(script), std::move(vars));
}

}  // namespace zelk::executor
