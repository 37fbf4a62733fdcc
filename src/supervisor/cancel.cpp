#include "supervisor/cancel.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "base/clock.hpp"
#include "executor/process_job.hpp"
#include "executor/stop.hpp"
#include "os/cgroup.hpp"

namespace zelk::supervisor {

namespace asio = boost::asio;

namespace {

struct Settled {
  std::optional<std::uint32_t> pid;  // whose processes to end
  Result<void, std::string> saved;
  std::optional<executor::CancelAsk> unsaved;  // a refused save, for the job's kept outcome
};

// Reads and settles in one step, so the process ended is the one the cancelled row last had. A
// settled job keeps its outcome, and whatever pid its row still names is no process of its own.
Settled settle(const db::Db& db, const Job& loaded) {
  Settled settled;
  bool terminal = is_terminal(loaded.phase);
  auto saved = db.jobs.update(loaded.id, [&](Job& job) {
    terminal = is_terminal(job.phase);
    if (terminal) return false;
    settled.pid = job.pid;
    job.phase = JobStatus::Cancelled;
    job.finished_at = now_ms();
    settle_pid(job);
    return true;
  });
  // A row deleted meanwhile still has its process ended: the pid is the one loaded.
  if ((!saved || !*saved) && !terminal) settled.pid = loaded.pid;
  if (!saved) settled.saved = unexpected(saved.error().text());
  if (!saved && settled.pid) settled.unsaved = executor::CancelAsk{loaded.id, loaded.created_at, now_ms()};
  return settled;
}

// One job's processes, found on the caller's thread, and how they are to end.
struct Stop {
  os::ProcessSet set;
  std::string signal;
  std::uint64_t timeout_ms = 0;
  std::optional<executor::CancelAsk> unsaved;
};

// On the loop: every stop at once, each with its own grace; done when the last one is.
asio::awaitable<void> run_stops(std::vector<Stop> stops, executor::StopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(
      ex,
      executor::stop_processes(os::ProcessSet(std::span<const std::uint32_t>{}), std::string(), 0, settings),
      asio::deferred));
  for (const Stop& stop : stops)
    if (stop.unsaved) executor::ask_cancel(ex, *stop.unsaved);
  std::vector<Op> ops;
  ops.reserve(stops.size());
  for (Stop& stop : stops)
    ops.push_back(asio::co_spawn(
        ex, executor::stop_processes(std::move(stop.set), std::move(stop.signal), stop.timeout_ms, settings),
        asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// The caller resumes on its own executor once the stops have run on `loop`.
asio::awaitable<void> end_processes(std::vector<Stop> stops, asio::any_io_executor loop,
                                    executor::StopSettings settings) {
  if (stops.empty()) co_return;
  co_await asio::co_spawn(loop, run_stops(std::move(stops), settings), asio::use_awaitable);
}

}  // namespace

void settle_pid(Job& row) {
  if (os::job_cgroups() || !row.proc_start) row.pid.reset();
}

void release_stopped(const db::Db& db, std::span<const std::uint32_t> ids) {
  if (os::job_cgroups() || ids.empty()) return;
  (void)db.jobs.update_each(ids, [](Job& row) {
    if (!is_terminal(row.phase) || !row.pid) return false;
    row.pid.reset();
    return true;
  });
}

asio::awaitable<Result<void, std::string>> cancel_job(const db::Db& db, std::uint32_t id,
                                                      asio::any_io_executor loop, os::KillSettings kill) {
  auto loaded = db.jobs.get(id);
  if (!loaded) co_return unexpected(loaded.error().text());
  if (!*loaded) co_return unexpected(fmt::format("job {} not found", id));
  Settled settled = settle(db, loaded->value());
  std::vector<Stop> stops;
  if (settled.pid)
    stops.push_back(Stop{os::job_processes(id, *settled.pid, os::GroupTable{}), "SIGTERM",
                         static_cast<std::uint64_t>(kill.tree_grace.count()), settled.unsaved});
  co_await end_processes(std::move(stops), std::move(loop), {});
  if (settled.pid) release_stopped(db, std::span(&id, 1));
  co_return std::move(settled.saved);
}

asio::awaitable<std::vector<Result<void, std::string>>> stop_jobs(const db::Db& db, std::vector<Job> jobs,
                                                                  asio::any_io_executor loop,
                                                                  std::chrono::milliseconds max_grace) {
  std::vector<Result<void, std::string>> saved;
  std::vector<std::pair<Settled, const Job*>> ending;
  for (const Job& job : jobs) {
    Settled settled = settle(db, job);
    saved.push_back(settled.saved);
    if (settled.pid) ending.emplace_back(std::move(settled), &job);
  }
  std::vector<Stop> stops;
  if (!ending.empty()) {
    // At most one reading of the process table for all of them, and none when every job is held by
    // a cgroup.
    const os::GroupTable groups{};
    for (const auto& [settled, job] : ending)
      stops.push_back(Stop{os::job_processes(job->id, *settled.pid, groups), job->spec.stop_signal,
                           job->spec.stop_timeout_ms, settled.unsaved});
  }
  executor::StopSettings settings;
  settings.max_grace = max_grace;
  co_await end_processes(std::move(stops), std::move(loop), settings);
  std::vector<std::uint32_t> stopped;
  for (const auto& end : ending) stopped.push_back(end.second->id);
  release_stopped(db, stopped);
  co_return saved;
}

}  // namespace zelk::supervisor
