// Waiting on the jobs loop for processes to end: a pidfd turns readable when its process has
// exited, so a wait ends the moment the process is gone, with no polling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "os/spawn.hpp"
#include "os/tree.hpp"

namespace zelk::executor {

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is readable (success) or the deadline passes or the wait is cancelled
// (operation_aborted); another error when the descriptor cannot be watched. With `urgent`, waits
// for POLLPRI instead, as a cgroup's `cgroup.events` reports a change.
boost::asio::awaitable<boost::system::error_code> readable_before(int fd, Clock::time_point deadline,
                                                                  bool urgent = false);

enum class Reap : bool { Now, Later };

// Waits for the child's exit and reaps it, or with Reap::Later leaves it to be reaped by
// `Child::try_wait` once what names its pid has settled; the error is the system's text.
boost::asio::awaitable<Result<os::ExitStatus, std::string>> wait_exit(os::Child& child,
                                                                      Reap reap = Reap::Now);

// Waits until every member of the set has exited or the deadline passes; true when none is left.
// A member the kernel gave no pidfd is probed every `probe`.
boost::asio::awaitable<bool> wait_gone(os::ProcessSet& set, Clock::time_point deadline,
                                       std::chrono::milliseconds probe);

}  // namespace zelk::executor
