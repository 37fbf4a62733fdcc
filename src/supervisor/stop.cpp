/*
 * Ends a process tree from a coroutine, waiting without holding up the loop's thread. The tree is
 * read once into a process set, and both rounds, the stop signal and then SIGKILL, signal and wait
 * on that same set. The wait sleeps on one member's pidfd at a time and asks the set who is still
 * alive after each wake-up.
 */
#include "supervisor/stop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <vector>

#include "os/signals.hpp"

namespace zelk::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Whether the descriptor became readable before the deadline. The descriptor stays the caller's.
asio::awaitable<bool> readable_before(int fd, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The stream descriptor closes what it holds when it is destroyed, so it gets a duplicate and
  // the set's own pidfd stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return false;
  asio::posix::stream_descriptor pidfd(ex, copy);
  asio::steady_timer timer(ex, deadline);
  // A pidfd turns readable when its process exits; whichever wait finishes first cancels the
  // other.
  auto first = co_await (pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<bool> wait_gone(os::ProcessSet& set, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Looked at before the clock, so even a deadline already past gives true for a set that has
    // emptied.
    if (set.alive().empty()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    const std::vector<int> fds = set.pidfds();
    if (!fds.empty()) {
      // One member at a time: the wait for all ends with the last of them.
      if (!co_await readable_before(fds.front(), deadline)) co_return set.alive().empty();
      continue;
    }
    // Only members the kernel gave no pidfd are left: they can only be probed.
    asio::steady_timer tick(ex, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<void, std::string>> stop_process_tree(std::uint32_t pid, std::string_view stop_signal,
                                                             std::uint64_t timeout_ms,
                                                             const StopSettings& settings) {
  // With the default cap, 45000 ms becomes 30000 and 5000 stays as it is.
  const auto limit = std::min(std::chrono::milliseconds(timeout_ms), settings.max_timeout);
  // Read before the first signal: children of a parent that has died are reparented and could no
  // longer be found from `pid`.
  const std::vector<std::uint32_t> targets = os::tree_pids(pid);
  os::ProcessSet set(targets);
  set.signal(os::parse_signal(stop_signal).value_or(SIGTERM));
  if (co_await wait_gone(set, Clock::now() + limit)) co_return Result<void, std::string>{};
  set.signal(SIGKILL);
  if (co_await wait_gone(set, Clock::now() + settings.kill_wait)) co_return Result<void, std::string>{};
  const std::vector<std::uint32_t> left = set.alive();
  co_return unexpected(
      fmt::format("failed to stop {} process(es) after SIGKILL: [{}]", left.size(), fmt::join(left, ", ")));
}

}  // namespace zelk::supervisor
