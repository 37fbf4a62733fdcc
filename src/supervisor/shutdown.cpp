#include "supervisor/shutdown.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <limits>
#include <string>
#include <tuple>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "os/kill_rules.hpp"
#include "os/signals.hpp"
#include "os/tree.hpp"
#include "supervisor/cancel.hpp"

namespace zelk::supervisor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "zelk_proc_server::supervisor::shutdown";

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

os::KillSettings kill_settings(std::chrono::milliseconds grace) {
  os::KillSettings kill;
  kill.tree_grace = grace;
  kill.trees_grace = grace;
  return kill;
}

// What the clean-up needs of every listed job, in job order.
struct Leftovers {
  std::vector<std::uint32_t> pids;
  std::vector<std::uint32_t> job_ids;  // the job of each pid
  std::vector<std::uint16_t> ports;
  std::vector<std::string> filters;

  explicit Leftovers(std::span<const RunningJob> jobs) {
    for (const RunningJob& job : jobs) {
      pids.push_back(job.pid);
      job_ids.push_back(job.job_id);
      ports.insert(ports.end(), job.ports.begin(), job.ports.end());
      filters.insert(filters.end(), job.process_filters.begin(), job.process_filters.end());
    }
  }
};

// All in one transaction: a thousand jobs cost one write to the disk, not a thousand.
void mark_ids_stopped(const db::Db& db, std::span<const std::uint32_t> ids) {
  const std::uint64_t now = now_ms();
  (void)db.jobs.update_each(ids, [now](Job& row) {
    if (row.phase != JobStatus::Running) return false;
    row.phase = JobStatus::Cancelled;
    row.error = "shutdown";
    row.finished_at = now;
    settle_pid(row);
    return true;
  });
}

enum class StopOutcome : std::uint8_t { Stopped, Killed };

asio::awaitable<StopOutcome> stop_one(std::uint32_t pid, os::ProcessSet set, std::string stop_signal,
                                      std::uint64_t timeout_ms, executor::StopSettings settings) {
  auto stopped =
      co_await executor::stop_processes(std::move(set), std::move(stop_signal), timeout_ms, settings);
  if (stopped) {
    log::info(kTarget, "graceful shutdown: job stopped", {{"pid", pid}});
    co_return StopOutcome::Stopped;
  }
  log::warn(kTarget, "graceful shutdown: job required force kill",
            {{"pid", pid}, {"error", stopped.error()}});
  co_return StopOutcome::Killed;
}

asio::awaitable<ShutdownReport> graceful_on_jobs_loop(std::shared_ptr<Supervisor> sup) {
  const auto start = Clock::now();
  const Settings& settings = sup->settings();
  const auto deadline = start + settings.graceful_limit;
  sup->stop_dispatch();
  log::info(kTarget, "graceful shutdown: starting");
  ShutdownReport report;
  const std::vector<RunningJob> jobs = list_running_jobs(*sup->db());
  if (jobs.empty()) {
    log::info(kTarget, "graceful shutdown: no running jobs");
    report.elapsed_ms = elapsed_ms(start);
    co_return report;
  }
  log::info(kTarget, "graceful shutdown: found running jobs", {{"count", jobs.size()}});
  sup->stop_list() = jobs;
  const Leftovers left(jobs);

  std::vector<ServiceConfig> services;
  if (auto listed = sup->db()->services.list(std::nullopt)) services = std::move(*listed);
  StopPlan plan = shutdown_waves(jobs, services);
  if (plan.cycle_groups > 0) {
    log::warn(kTarget, "graceful shutdown: dependency cycle detected, forcing stop",
              {{"count", plan.cycle_groups}});
  }
  for (std::size_t i = 0; i < plan.waves.size(); ++i) {
    if (Clock::now() >= deadline) {
      log::warn(kTarget, "graceful shutdown: global deadline exceeded, will SIGKILL remaining",
                {{"wave", i}});
      break;
    }
    log::info(kTarget, "graceful shutdown: stopping wave", {{"wave", i}, {"jobs", plan.waves[i].size()}});
    // Settled before the signal, so that the exit it causes is not saved as the job's failure.
    std::vector<std::uint32_t> ids;
    for (const StopTarget& target : plan.waves[i]) ids.push_back(target.job_id);
    mark_ids_stopped(*sup->db(), ids);
    const WaveCounts counts = co_await stop_wave(std::move(plan.waves[i]), deadline, settings.stop);
    report.stopped += counts.stopped;
    report.killed += counts.killed;
  }

  // What no wave reached is settled before the survivor step signals it.
  mark_jobs_stopped(*sup->db(), jobs);
  const auto grace = settings.kill_grace;
  const Leftovers* l = &left;
  report.killed += co_await net::run_blocking(
      sup->blocking(), [l, grace] { return sigkill_survivors(l->pids, l->job_ids, grace); });
  co_await net::run_blocking(sup->blocking(), [l] {
    os::kill_ports_and_patterns(l->ports, l->filters);
    kill_orphaned_children();
  });
  report.survivors = report_survivors(left.pids, left.job_ids);
  release_stopped(*sup->db(), left.job_ids);
  sup->abort_task_handles();
  os::remove_empty_job_cgroups();

  report.elapsed_ms = elapsed_ms(start);
  if (report.survivors > 0) {
    log::warn(kTarget, "graceful shutdown: completed with survivors",
              {{"survivors", report.survivors}, {"elapsed_ms", report.elapsed_ms}});
  } else {
    log::info(kTarget, "graceful shutdown: completed",
              {{"stopped", report.stopped}, {"killed", report.killed}, {"elapsed_ms", report.elapsed_ms}});
  }
  co_return report;
}

asio::awaitable<void> force_on_jobs_loop(std::shared_ptr<Supervisor> sup) {
  log::info(kTarget, "force shutdown: starting \u2014 SIGKILL all");
  sup->stop_dispatch();
  std::vector<RunningJob> jobs = list_running_jobs(*sup->db());
  // Those of an abandoned graceful stop that it settled and that still run.
  for (RunningJob& job : sup->stop_list()) {
    const bool listed =
        std::any_of(jobs.begin(), jobs.end(), [&](const RunningJob& j) { return j.job_id == job.job_id; });
    if (!listed && (os::owned_alive(job.pid) || os::unreaped_child(job.pid))) jobs.push_back(std::move(job));
  }
  sup->stop_list().clear();
  if (jobs.empty()) {
    log::info(kTarget, "force shutdown: no running jobs");
  } else {
    for (const RunningJob& job : jobs)
      log::info(kTarget, "force shutdown: SIGKILL", {{"pid", job.pid}, {"action", job.action}});
    const Leftovers left(jobs);
    const Leftovers* l = &left;
    const auto kill = kill_settings(sup->settings().kill_grace);
    // Settled before the kill, so that the exits it causes are not saved as the jobs' failures.
    mark_jobs_stopped(*sup->db(), jobs);
    // All trees in one wait: the grace is spent once, not once per job.
    co_await net::run_blocking(sup->blocking(), [l, kill] {
      os::kill_process_trees(l->pids, kill, l->job_ids);
      os::kill_ports_and_patterns(l->ports, l->filters);
    });
    release_stopped(*sup->db(), left.job_ids);
  }
  co_await net::run_blocking(sup->blocking(), [] { kill_orphaned_children(); });
  sup->abort_task_handles();
  os::remove_empty_job_cgroups();
  log::info(kTarget, "force shutdown: complete");
}

}  // namespace

asio::awaitable<ShutdownReport> graceful_shutdown(std::shared_ptr<Supervisor> supervisor) {
  auto ex = supervisor->executor();
  co_return co_await asio::co_spawn(ex, graceful_on_jobs_loop(std::move(supervisor)), asio::use_awaitable);
}

asio::awaitable<void> force_shutdown(std::shared_ptr<Supervisor> supervisor) {
  auto ex = supervisor->executor();
  co_await asio::co_spawn(ex, force_on_jobs_loop(std::move(supervisor)), asio::use_awaitable);
}

std::vector<RunningJob> list_running_jobs(const db::Db& db) {
  JobFilter filter;
  filter.phase = JobStatus::Running;
  filter.limit = std::numeric_limits<std::uint32_t>::max();
  auto listed = db.jobs.list(filter);
  if (!listed) {
    log::error(kTarget, "graceful shutdown: failed to list running jobs", {{"error", listed.error().text()}});
    return {};
  }
  std::vector<RunningJob> jobs;
  for (const JobSummary& summary : listed->jobs) {
    auto job = db.jobs.get(summary.id);
    // A leader that has exited but is not yet reaped may still lead processes of its group.
    if (!job || !*job || !(*job)->pid || !(os::owned_alive(*(*job)->pid) || os::unreaped_child(*(*job)->pid)))
      continue;
    jobs.push_back(RunningJob::from_job(**job));
  }
  return jobs;
}

asio::awaitable<WaveCounts> stop_wave(std::vector<StopTarget> wave, Clock::time_point deadline,
                                      executor::StopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   : std::chrono::milliseconds(0);
  using Op = decltype(asio::co_spawn(
      ex, stop_one(0, os::ProcessSet(std::span<const std::uint32_t>()), std::string(), 0, settings),
      asio::deferred));
  std::vector<Op> ops;
  ops.reserve(wave.size());
  const os::GroupTable groups{};
  for (StopTarget& target : wave) {
    const auto timeout =
        std::min<std::uint64_t>(target.stop_timeout_ms, static_cast<std::uint64_t>(left.count()));
    ops.push_back(asio::co_spawn(ex,
                                 stop_one(target.pid, os::job_processes(target.job_id, target.pid, groups),
                                          std::move(target.stop_signal), timeout, settings),
                                 asio::deferred));
  }
  // Every stop of the wave runs at once; abandoning the wave cancels all of them.
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto results = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto& failures = std::get<1>(results);
  const auto& outcomes = std::get<2>(results);
  WaveCounts counts;
  // An abandoned wave's stops end cancelled: that is the caller's choice, not their failure.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return counts;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (failures[i]) {
      log::error(kTarget, "graceful shutdown: task join error", {{"error", exception_text(failures[i])}});
      ++counts.killed;
    } else if (outcomes[i] == StopOutcome::Stopped) {
      ++counts.stopped;
    } else {
      ++counts.killed;
    }
  }
  co_return counts;
}

namespace {

// Whether anything of the job still runs: its cgroup's members where it has one, else its leader
// while it is provably the daemon's own (held by pidfd, or an unreaped child). A leader reaped
// after the waves may have left its number to a stranger, which is never taken for the job.
bool job_alive(std::uint32_t pid, std::uint32_t job_id) {
  if (const os::JobCgroup cgroup = os::JobCgroup::open(job_id)) return cgroup.populated();
  return os::owned_alive(pid);
}

}  // namespace

std::uint32_t sigkill_survivors(std::span<const std::uint32_t> pids, std::span<const std::uint32_t> job_ids,
                                std::chrono::milliseconds grace) {
  std::vector<std::uint32_t> alive;
  std::vector<std::uint32_t> alive_ids;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (!job_alive(pids[i], job_ids[i])) continue;
    log::warn(kTarget, "graceful shutdown: SIGKILL survivor", {{"pid", pids[i]}});
    alive.push_back(pids[i]);
    alive_ids.push_back(job_ids[i]);
  }
  if (!alive.empty()) os::kill_process_trees(alive, kill_settings(grace), alive_ids);
  return static_cast<std::uint32_t>(alive.size());
}

void kill_orphaned_children() {
  for (const os::DescendantProcess& child : os::process_descendants(static_cast<std::uint32_t>(::getpid()))) {
    // An exited child that waits to be reaped is gone already.
    if (!os::pid_alive(child.pid)) continue;
    log::warn(kTarget, "graceful shutdown: killing orphaned child",
              {{"pid", child.pid}, {"name", child.name}});
    (void)os::send_signal(child.pid, SIGKILL);
  }
}

std::uint32_t report_survivors(std::span<const std::uint32_t> pids, std::span<const std::uint32_t> job_ids) {
  std::uint32_t alive = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (!job_alive(pids[i], job_ids[i])) continue;
    log::warn(kTarget, "graceful shutdown: process still alive after shutdown", {{"pid", pids[i]}});
    ++alive;
  }
  return alive;
}

void mark_jobs_stopped(const db::Db& db, std::span<const RunningJob> jobs) {
  std::vector<std::uint32_t> ids;
  for (const RunningJob& job : jobs) ids.push_back(job.job_id);
  mark_ids_stopped(db, ids);
}

}  // namespace zelk::supervisor
