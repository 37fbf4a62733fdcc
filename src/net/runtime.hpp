// The daemon's loops: `front` (the main thread: signals, the listener, HTTP connections and the
// handlers that only touch the database), `jobs` (one thread: the supervisor tick, executors, their
// pipes, terminals and process exits, probes, the scheduler, and every wait for processes to end,
// a method's included) and the bounded `blocking` pool for work that computes or touches the disk
// or another program. The pool never waits for a process, a grace time or a probe: a method that
// does awaits it on the jobs loop and gives its thread back meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zelk::net {

namespace asio = boost::asio;

struct Runtime {
  static constexpr std::size_t kBlockingThreads = 8;

  asio::io_context front{1};
  asio::io_context jobs{1};
  asio::thread_pool blocking{kBlockingThreads};
};

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with
// `fn`'s result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool, asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_await asio::post(home, asio::use_awaitable);
  } else {
    auto result = fn();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
  }
}

}  // namespace zelk::net
