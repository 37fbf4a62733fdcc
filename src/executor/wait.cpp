#include "executor/wait.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/text.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The descriptor watched and the timer that ends the watch, shared with the timer's handler, which
// may run after the coroutine has moved on.
struct Watch {
  Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd), timer(ex) {}
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
};

}  // namespace

asio::awaitable<boost::system::error_code> readable_before(int fd, Clock::time_point deadline, bool urgent) {
  // The watch owns a duplicate, so the caller's descriptor outlives it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(ex, copy);
  if (deadline != Clock::time_point::max()) {
    watch->timer.expires_at(deadline);
    watch->timer.async_wait([watch](const boost::system::error_code& ec) {
      if (!ec) watch->descriptor.cancel();
    });
  }
  auto done = co_await watch->descriptor.async_wait(
      urgent ? asio::posix::descriptor_base::wait_error : asio::posix::descriptor_base::wait_read, kTuple);
  watch->timer.cancel();
  co_return std::get<0>(done);
}

asio::awaitable<Result<os::ExitStatus, std::string>> wait_exit(os::Child& child, Reap reap) {
  // Watched through a duplicate, so the child's own descriptor outlives the watch. No timer and no
  // frame below this one: a running job waits here for as long as it runs.
  std::optional<asio::posix::stream_descriptor> watch;
  for (;;) {
    auto reaped = reap == Reap::Now ? child.try_wait() : child.exited();
    if (!reaped) co_return unexpected(os_error(reaped.error()));
    if (*reaped) co_return **reaped;
    if (!watch) {
      const int copy = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) co_return unexpected(os_error(errno));
      watch.emplace(co_await asio::this_coro::executor, copy);
    }
    // A cancelled wait comes back here, and the next one ends the coroutine with the cancellation.
    const auto [ec] = co_await watch->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec && ec != asio::error::operation_aborted) co_return unexpected(os_error(ec.value()));
  }
}

asio::awaitable<bool> wait_gone(os::ProcessSet& set, Clock::time_point deadline,
                                std::chrono::milliseconds probe) {
  for (;;) {
    const auto alive = set.alive();
    if (alive.empty()) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    // A cgroup says when it empties; meanwhile what its members fork is sent the stop signal too,
    // a probe's time after it appears.
    if (const int watch = set.watch(); watch >= 0) {
      const auto ec = co_await readable_before(watch, std::min(deadline, now + probe), true);
      set.signal_newcomers();
      if (!ec || ec == asio::error::operation_aborted || ec == asio::error::timed_out) continue;
    }
    const auto pidfds = set.pidfds();
    // The members are gone one after another; watching the first one left is enough to move on.
    if (pidfds.size() == alive.size()) {
      const auto ec = co_await readable_before(pidfds.front(), deadline);
      if (!ec || ec == asio::error::operation_aborted) continue;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(std::min(deadline, now + probe));
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace zelk::executor
