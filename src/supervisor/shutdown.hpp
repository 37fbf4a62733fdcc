// Stopping everything the supervisor runs when the daemon ends. The graceful stop ends the running
// jobs wave by wave, dependents before what they depend on, each job with its own stop signal and
// time-out, then cleans up what is left; the force stop ends them all at once. Both are called
// from any loop: their work runs on the supervisor's jobs loop and the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "db/db.hpp"
#include "executor/stop.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/waves.hpp"

namespace zelk::supervisor {

struct ShutdownReport {
  std::uint32_t stopped = 0;    // stops that ended with every process gone
  std::uint32_t killed = 0;     // stops that left survivors or failed, plus survivors killed after
  std::uint32_t survivors = 0;  // listed processes alive at the end
  std::uint64_t elapsed_ms = 0;
};

// From the first moment nothing more is dispatched. Waves start until `graceful_limit` has passed
// since the start; the caller gives it the same limit and may abandon it (cancel the await) at any
// wait, which leaves the processes of the wave in progress as they are for `force_shutdown`. Each
// job is marked cancelled before its first signal, so that the exit it causes is not saved as its
// failure. With no running job it kills, marks and aborts nothing.
asio::awaitable<ShutdownReport> graceful_shutdown(std::shared_ptr<Supervisor> supervisor);

// The running jobs, and those an abandoned graceful stop settled that still run, marked cancelled;
// then SIGTERM to every such job's tree at once, SIGKILL after the kill grace, the kill rules,
// every other descendant of the daemon killed and the executor tasks aborted.
asio::awaitable<void> force_shutdown(std::shared_ptr<Supervisor> supervisor);

// The pieces both stops are made of.

// Jobs in phase running with a live process, newest first.
std::vector<RunningJob> list_running_jobs(const db::Db& db);

struct WaveCounts {
  std::uint32_t stopped = 0;
  std::uint32_t killed = 0;
};

// Stops the targets at once, each within its time-out cut at the deadline.
asio::awaitable<WaveCounts> stop_wave(std::vector<StopTarget> wave,
                                      std::chrono::steady_clock::time_point deadline,
                                      executor::StopSettings settings);

// Kills the processes of those jobs (each pid the leader of the job beside it) still alive: SIGTERM,
// SIGKILL after the grace. Their number. A job is alive while its cgroup has members, or, without
// one, while its leader is provably the daemon's own (`os::owned_alive`). Blocks.
std::uint32_t sigkill_survivors(std::span<const std::uint32_t> pids, std::span<const std::uint32_t> job_ids,
                                std::chrono::milliseconds grace);

// SIGKILL to every descendant of the daemon. Blocks on the process table.
void kill_orphaned_children();

// How many of the jobs (each pid the leader of the job beside it) have processes alive, as
// `sigkill_survivors` tells; each is logged.
std::uint32_t report_survivors(std::span<const std::uint32_t> pids, std::span<const std::uint32_t> job_ids);

// Jobs still running become cancelled with error "shutdown", finished now and without a pid.
void mark_jobs_stopped(const db::Db& db, std::span<const RunningJob> jobs);

}  // namespace zelk::supervisor
