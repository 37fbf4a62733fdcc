#include "supervisor/startup.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "os/cgroup.hpp"
#include "os/held.hpp"
#include "os/pidfd.hpp"
#include "os/proc.hpp"
#include "os/signals.hpp"
#include "os/tree.hpp"
#include "supervisor/cancel.hpp"
#include "supervisor/service_order.hpp"
#include "supervisor/service_start.hpp"

namespace zelk::supervisor {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor";
constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();

bool is_open(JobStatus phase) {
  return phase == JobStatus::Pending || phase == JobStatus::Waiting || phase == JobStatus::Running ||
         phase == JobStatus::Retrying;
}

bool any_open(const JobListResult& jobs) {
  for (const auto& job : jobs.jobs)
    if (is_open(job.phase)) return true;
  return false;
}

std::uint64_t clock_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// Holds the job's process by pidfd when it still runs and is provably the job's: a member of the
// job's cgroup where jobs are held by cgroups, and the process whose identity the running row saved
// (`os::proc::identity`). A row of an older daemon saved none: without a cgroup, its process is
// taken when it started no later than the job did (`may_reattach`). The pidfd comes first, so that
// what is read after it is of the process it names while it still runs after the reading.
bool reattach(const Job& job, const os::JobCgroup& cgroup) {
  if (!job.pid || !os::signallable(*job.pid)) return false;
  const std::uint32_t pid = *job.pid;
  os::Fd pidfd(os::pidfd_open(static_cast<pid_t>(pid)));
  if (!pidfd) return false;
  bool theirs = false;
  if (cgroup) {
    const auto members = cgroup.members();
    theirs = std::find(members.begin(), members.end(), pid) != members.end();
  } else {
    // Where jobs are held by cgroups, a job's process is in its cgroup or is not its own.
    theirs = !os::job_cgroups() && (job.proc_start || may_reattach(process_start_ms(pid), job.started_at));
  }
  if (!theirs || (job.proc_start && os::proc::identity(pid) != job.proc_start)) return false;
  return os::hold_process(pid, std::move(pidfd));
}

// How long recovery waits for the processes it ends before it goes on to start the services.
constexpr auto kLeftoverGrace = std::chrono::seconds(5);

// A settled job whose processes still run is one whose stop a daemon's death cut short, or a
// service's job whose leftovers were not yet ended: both end now. A one-off job that ended by
// itself keeps what it left, as it would have with the daemon alive.
bool ends_at_recovery(const Job& job) {
  return job.phase == JobStatus::Cancelled || job.service_id.has_value();
}

void finish_interrupted_stops(const db::Db& db) {
  std::vector<os::ProcessSet> ending;
  for (const std::uint32_t id : os::job_cgroup_ids()) {
    os::JobCgroup cgroup = os::JobCgroup::open(id);
    if (!cgroup || !cgroup.populated()) continue;
    auto row = db.jobs.get(id);
    if (!row) continue;
    const std::optional<Job>& job = *row;
    if (!job) continue;  // unknown: nothing says whose they are
    if (!is_terminal(job->phase) || !ends_at_recovery(*job)) continue;
    log::warn(kTarget, "ending processes of a settled job",
              {{"job_id", id}, {"processes", cgroup.members().size()}});
    ending.emplace_back(std::move(cgroup)).signal(SIGKILL);
  }
  // Without cgroups a settled row keeps its pid while its stop runs: one that still names the very
  // process it started is a stop cut short.
  std::vector<std::uint32_t> kept;
  const os::GroupTable groups{};
  for (const Job& job : os::job_cgroups() ? std::vector<Job>{} : db.jobs.settled_with_pid()) {
    kept.push_back(job.id);
    const std::uint32_t pid = *job.pid;
    if (!ends_at_recovery(job) || !job.proc_start || os::proc::identity(pid) != job.proc_start) continue;
    log::warn(kTarget, "ending processes of a settled job", {{"job_id", job.id}, {"pid", pid}});
    ending.push_back(os::job_processes(job.id, pid, groups));
    ending.back().signal(SIGKILL);
  }
  const auto deadline = os::ProcessSet::Clock::now() + kLeftoverGrace;
  for (os::ProcessSet& set : ending) (void)set.wait_gone(deadline);
  release_stopped(db, kept);
  os::remove_empty_job_cgroups();
}

// One service, in its context's start order.
void autostart_one(const db::Db& db, const ServiceConfig& config) {
  const std::string& name = config.service.name;
  auto jobs = db.jobs.list_for_service(name);
  if (!jobs) {
    log::error(kTarget, "autostart_services: failed to list jobs",
               {{"error", jobs.error().text()}, {"service", name}});
    return;
  }
  if (any_open(*jobs)) return;
  // Nothing is written, and nothing earlier archived, unless every action can be read.
  for (const auto& action : config.service.actions) {
    auto spec = db.actions.get(config.context_name, action);
    if (!spec) {
      log::error(kTarget, "autostart_services: failed to read action",
                 {{"error", spec.error().text()}, {"service", name}, {"action", action}});
      return;
    }
    if (!*spec) {
      log::warn(kTarget, "autostart_services: action not found in context, skipping service",
                {{"service", name}, {"action", action}});
      return;
    }
  }
  archive_service_runs(db, name);
  ServiceLaunch launch;
  launch.context = config.context_name;
  launch.service = name;
  launch.actions = config.service.actions;
  launch.description = "Autostart service " + name;
  launch.faults = ActionFaults::SkipService;
  auto outcome = launch_service(db, launch);
  if (!outcome) {
    log::error(kTarget, "autostart_services: failed to create run",
               {{"error", outcome.error().text()}, {"service", name}});
    return;
  }
  for (const ActionFault& fault : outcome->faults) {
    const std::string error = fault.error ? fault.error->text() : "action not found";
    if (fault.stage == ActionFault::Stage::Insert) {
      log::error(kTarget, "autostart_services: failed to create job",
                 {{"error", error}, {"service", name}, {"action", fault.action}});
    } else if (fault.error) {  // the action went away since it was read above
      log::error(kTarget, "autostart_services: failed to read action",
                 {{"error", error}, {"service", name}, {"action", fault.action}});
    } else {
      log::warn(kTarget, "autostart_services: action not found in context, skipping service",
                {{"service", name}, {"action", fault.action}});
    }
  }
  if (outcome->run_id != 0)
    log::info(kTarget, "autostart: dispatched service on startup",
              {{"service", name}, {"run_id", outcome->run_id}});
}

}  // namespace

std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) {
  std::array<char, os::proc::kStatBuffer> buffer;
  const auto stat = os::proc::read_stat(pid, buffer);
  if (!stat) return std::nullopt;
  static const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  if (ticks_per_second == 0) return std::nullopt;
  // The boot instant on the wall clock: the time now less the time since boot.
  const std::uint64_t wall = clock_ms(CLOCK_REALTIME);
  const std::uint64_t since_boot = clock_ms(CLOCK_BOOTTIME);
  if (since_boot > wall) return std::nullopt;
  return wall - since_boot + stat->starttime * 1000 / ticks_per_second;
}

bool may_reattach(std::optional<std::uint64_t> process_started_ms, std::uint64_t job_started_at) {
  return process_started_ms && *process_started_ms <= job_started_at + kReattachSlackMs;
}

void recover_running_jobs(const db::Db& db) {
  JobFilter filter;
  filter.phase = JobStatus::Running;
  filter.limit = kNoLimit;
  auto listed = db.jobs.list(filter);
  if (!listed) {
    log::error(kTarget, "failed to query running jobs for recovery", {{"error", listed.error().text()}});
    return;
  }
  for (const JobSummary& summary : listed->jobs) {
    auto read = db.jobs.get(summary.id);
    if (!read || !*read) continue;
    Job job = std::move(**read);
    if (reattach(job, os::JobCgroup::open(job.id))) {
      log::info(kTarget, "reattaching to running job", {{"job_id", job.id}, {"pid", job.pid.value_or(0)}});
      continue;
    }
    log::warn(kTarget, "job was running but process is gone, marking failed",
              {{"job_id", job.id}, {"is_process", job.is_process}});
    job.phase = JobStatus::Failed;
    job.error = job.is_process ? "long-running process no longer running after supervisor restart"
                               : "process not found on restart";
    job.pid.reset();
    job.finished_at = now_ms();
    (void)db.jobs.save(job);
  }
  finish_interrupted_stops(db);
}

void autostart_services(const db::Db& db) {
  auto services = db.services.list(std::nullopt);
  if (!services) {
    log::error(kTarget, "autostart_services: failed to list services", {{"error", services.error().text()}});
    return;
  }
  // The list is ordered by context, so each context is one stretch of it.
  for (std::size_t begin = 0; begin < services->size();) {
    std::size_t end = begin;
    while (end < services->size() && (*services)[end].context_name == (*services)[begin].context_name) ++end;
    const std::vector<ServiceConfig> group(services->begin() + static_cast<std::ptrdiff_t>(begin),
                                           services->begin() + static_cast<std::ptrdiff_t>(end));
    const StartOrder order = order_services_for_autostart(group);
    for (const auto& name : order.cyclic) {
      log::warn(kTarget,
                "autostart_services: dependency cycle detected, dispatching service after orderable batch",
                {{"service", name}});
    }
    for (const ServiceConfig& config : order.services) autostart_one(db, config);
    begin = end;
  }
}

void restart_process_jobs(const db::Db& db) {
  for (const Job& old : db.jobs.restartable_process_jobs()) {
    if (!old.service_id || !old.action_id) continue;
    const std::string& service_id = *old.service_id;
    const std::string& action_id = *old.action_id;
    JobFilter filter;
    filter.service_id = service_id;
    filter.action_id = action_id;
    filter.limit = kNoLimit;
    auto siblings = db.jobs.list(filter);
    if (!siblings) {
      log::error(kTarget, "autostart: failed to check for existing jobs",
                 {{"error", siblings.error().text()}, {"service_id", service_id}, {"action_id", action_id}});
      continue;
    }
    if (any_open(*siblings)) continue;
    auto service = db.services.get(old.context_name, service_id);
    if (!service) {
      log::error(kTarget, "autostart: failed to look up service",
                 {{"error", service.error().text()}, {"service_id", service_id}});
      continue;
    }
    if (!*service) {
      log::warn(kTarget, "autostart: service no longer exists, skipping", {{"service_id", service_id}});
      continue;
    }
    auto spec = db.actions.get(old.context_name, action_id);
    if (!spec) {
      log::error(kTarget, "autostart: failed to look up action",
                 {{"error", spec.error().text()}, {"service_id", service_id}, {"action_id", action_id}});
      continue;
    }
    if (!*spec) {
      log::warn(kTarget, "autostart: action no longer exists, skipping",
                {{"service_id", service_id}, {"action_id", action_id}});
      continue;
    }
    Job job = old.successor();
    job.spec = std::move(**spec);
    job.script = job.spec.script;
    job.created_at = now_ms();
    if (auto saved = db.jobs.save(job)) {
      log::info(kTarget, "autostarting is_process job on supervisor restart: service=" + service_id +
                             " action=" + action_id);
    } else {
      log::error(kTarget, "autostart: failed to create new pending job",
                 {{"error", saved.error().text()}, {"service_id", service_id}, {"action_id", action_id}});
    }
  }
}

}  // namespace zelk::supervisor
