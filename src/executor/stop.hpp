// Stopping one process tree without holding a thread: the job's own stop signal to the tree, a
// wait of up to its stop time-out on the loop, then SIGKILL and a last wait. Many run side by side
// during a graceful shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/tree.hpp"

namespace zelk::executor {

struct StopSettings {
  std::chrono::milliseconds max_grace{30000};  // a longer stop time-out is cut to this
  std::chrono::milliseconds after_kill{2000};  // how long SIGKILL is given
  std::chrono::milliseconds probe{100};        // for a process that the kernel gave no pidfd
};

// Sends the stop signal (SIGTERM when it names no signal) to the processes of job `job_id`
// (`os::job_processes`): its cgroup, or the tree of `pid`, descendants deepest first, then the
// root, then the members of its group and session that left the tree; SIGKILL to what lives after
// the time-out, and always to the groups taken, for what the job forked after the reading. The error names
// what survived SIGKILL: "failed to stop {n} process(es) after SIGKILL: [pid, ...]". The tree is read at once
// (from the kernel's child lists, which costs little); its processes are held by pidfd from then
// on, so no reused pid is ever signalled. Aborting the wait leaves the processes as they are.
boost::asio::awaitable<Result<void, std::string>> stop_process_tree(std::uint32_t pid,
                                                                    std::string stop_signal,
                                                                    std::uint64_t timeout_ms,
                                                                    StopSettings settings = {},
                                                                    std::uint32_t job_id = 0);

// The same for processes found beforehand, so that the jobs of one stop share one reading of the
// process table.
boost::asio::awaitable<Result<void, std::string>> stop_processes(os::ProcessSet set, std::string stop_signal,
                                                                 std::uint64_t timeout_ms,
                                                                 StopSettings settings = {});

// Where the jobs are held by cgroups, the job's cgroup, made for its next child: its `cgroup.procs`
// for `os::Command::cgroup`. Invalid where they are not; an error when the cgroup cannot be made.
Result<os::Fd, std::string> job_cgroup_entry(std::uint32_t job_id);

// What a job whose leader has exited leaves behind. A service's job ends with all its processes:
// whatever is left is stopped as a stop would (its stop signal, SIGKILL after the time-out). A
// one-off job's leftovers are its user's. Then the job's cgroup goes, once empty. Called before the
// leader is reaped, so that its group is still provably the job's. Without a cgroup, finding the
// group's members reads the process table: a job that a stop settled as cancelled is left to that
// stop, which reaches the same members, so that a stop of a thousand services reads it once.
boost::asio::awaitable<void> end_leftovers(const db::Db& db, std::uint32_t job_id, std::uint32_t pid,
                                           bool service, std::string stop_signal, std::uint64_t timeout_ms);

}  // namespace zelk::executor
