/*
 * Two looping coroutines share one pattern: a steady-clock deadline moves on by a fixed period,
 * and a timer is awaited until then. The sampler waits before its first pass, while the cleanup
 * works first and waits afterwards. Both hold the database by shared_ptr, so it lives as long as
 * their frames.
 */
#include "daemon/periodic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "net/runtime.hpp"
#include "os/sysmon.hpp"

namespace zelk::daemon {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zelk_proc_server";
}

asio::awaitable<void> stats_sampler_task(std::shared_ptr<db::Db> db, PeriodicSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  // n starts at 1, so with the defaults the first write comes at n = 12, after 60 seconds;
  // samples_per_write must not be zero.
  for (unsigned n = 1;; ++n) {
    // Missed ticks come at once: each deadline follows the previous one, not the end of the work.
    next += settings.sample_period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);

    const auto pids = db->jobs.running_pids();
    os::sysmon::refresh_cache(pids);
    if (n % settings.samples_per_write != 0) continue;
    std::vector<db::ProcessSample> samples;
    for (const auto pid : pids) {
      // A process without cached figures is left out of the batch.
      const auto stats = os::sysmon::cached_stats(pid);
      if (stats) samples.push_back({pid, stats->cpu_percent, stats->memory_bytes, stats->uptime_secs});
    }
    if (!samples.empty()) (void)db->jobs.record_process_stats(samples);
  }
}

asio::awaitable<void> log_cleanup_task(std::shared_ptr<db::Db> db, asio::thread_pool& blocking,
                                       PeriodicSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = now_s();
    // Early clock readings give 0 instead of a wrapped cutoff; with 604800 seconds kept, now =
    // 1000000 gives 395200.
    const auto cutoff =
        static_cast<std::uint32_t>(now > settings.log_retention_s ? now - settings.log_retention_s : 0);
    auto removed = co_await net::run_blocking(blocking, [&] { return db->logs.delete_older_than(cutoff); });
    if (!removed)
      log::warn(kTarget, "log cleanup failed", {{"error", removed.error().text()}});
    else if (*removed > 0)
      log::info(kTarget, "log cleanup: removed old entries", {{"deleted", *removed}});

    next += settings.cleanup_period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zelk::daemon
