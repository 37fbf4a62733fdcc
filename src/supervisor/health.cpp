/*
 * Watches one process job from a coroutine: it loads the checks, polls the job row until a pid
 * appears, sits out the start period, then loops over ticks. On each tick CheckSchedule picks the
 * due checks, the row and process are looked at again, and the due probes run one after another.
 * The loop ends when the job is no longer supervised or once the stop signal has been attempted.
 * Check indices are shared between the loaded checks, the schedule and the failure counts, so
 * their order must stay the same.
 */
#include "supervisor/health.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "os/signals.hpp"

namespace zelk::supervisor::health {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "zelk_proc_server::supervisor::health";
constexpr auto kLateTick = std::chrono::milliseconds(5);

// A retrying job is not settled, so the wait for a pid goes on through a retry.
bool is_settled(JobStatus phase) {
  return phase == JobStatus::Succeeded || phase == JobStatus::Failed || phase == JobStatus::Cancelled;
}

// Adds without overflow: an interval too large for the clock, such as the highest 64-bit value,
// gives the clock's last time point, so that check never comes due.
Clock::time_point after(Clock::time_point from, std::uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return from + std::chrono::milliseconds(ms);
}

// The pid once the executor records the job running; nothing when the job ends first or the
// limit passes.
asio::awaitable<std::optional<std::uint32_t>> wait_for_pid(const db::Db& db, std::uint32_t job_id,
                                                           const ProbeSettings& settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + settings.wait_limit;
  for (;;) {
    // A failed read or a missing row is not final; it is tried again until the deadline. The read
    // comes before the deadline test, so even a zero limit gets one look at the row.
    auto job = db.jobs.get(job_id);
    if (job && *job) {
      if ((*job)->phase == JobStatus::Running && (*job)->pid) co_return (*job)->pid;
      if (is_settled((*job)->phase)) co_return std::nullopt;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(settings.wait_step);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::optional<ProbeDefs> load_probe_defs(const db::Db& db, std::uint32_t job_id) {
  auto job = db.jobs.get(job_id);
  if (!job || !*job) return std::nullopt;
  ProbeDefs defs;
  for (const HealthCheck& check : (*job)->spec.health_checks) {
    if (auto config = net::ProbeConfig::from_health_check(check)) defs.checks.push_back(std::move(*config));
  }
  defs.stop_signal = (*job)->spec.stop_signal;
  return defs;
}

bool is_still_supervised(const db::Db& db, std::uint32_t job_id, std::uint32_t pid) {
  auto job = db.jobs.get(job_id);
  // Comparing the pid ends the probe when the job runs again under another process. A failed read
  // also counts as not supervised.
  return job && *job && (*job)->phase == JobStatus::Running && (*job)->pid == pid && os::owned_alive(pid);
}

void signal_unhealthy_action(std::string_view stop_signal, std::uint32_t pid) {
  const int sig = os::parse_signal(stop_signal).value_or(SIGTERM);
  if (auto sent = os::signal_owned(pid, sig); !sent)
    log::warn(kTarget, "failed to send stop signal to unhealthy action",
              {{"pid", pid}, {"error", sent.error()}});
}

std::chrono::milliseconds tick_period(const std::vector<net::ProbeConfig>& checks,
                                      std::chrono::milliseconds min_tick) {
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& check : checks) smallest = std::min(smallest, check.interval_ms);
  // With intervals of 30000 and 50 ms and a 100 ms minimum, the period is 100 ms. std::clamp needs
  // the minimum to be no more than the day.
  const auto floor = static_cast<std::uint64_t>(min_tick.count());
  // A period beyond what a timer can hold is as good as none: cap it at a day.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(smallest, floor, 86'400'000));
}

CheckSchedule::CheckSchedule(const std::vector<net::ProbeConfig>& checks, std::chrono::milliseconds period,
                             Clock::time_point start)
    : period_(period), next_(start) {
  for (const auto& check : checks) {
    intervals_.push_back(check.interval_ms);
    due_.push_back(after(start, check.interval_ms));
  }
}

std::vector<std::size_t> CheckSchedule::take(Clock::time_point taken) {
  // With a 100 ms period and a tick planned at 1000, taking it at 1003 counts as 1000 and plans
  // 1100; taking it at 1040 counts as 1040 and plans 1140.
  const auto time = taken - next_ > kLateTick ? taken : next_;
  next_ = time + period_;
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < due_.size(); ++i) {
    if (time < due_[i]) continue;
    // With ticks every 100 ms from 0, a 250 ms check first runs at 300 and is then due at 550, so
    // it runs at 600.
    due_[i] = after(time, intervals_[i]);
    due.push_back(i);
  }
  return due;
}

asio::awaitable<void> run_health_probe(std::shared_ptr<db::Db> db, std::uint32_t job_id,
                                       asio::thread_pool& blocking, ProbeSettings settings) {
  // The checks come from the job's own copy of its action, which never changes: a job without
  // checks, as most are, is not watched for its pid at all.
  auto defs = load_probe_defs(*db, job_id);
  if (!defs || defs->checks.empty()) co_return;
  const auto found = co_await wait_for_pid(*db, job_id, settings);
  if (!found) {
    log::debug(kTarget, "health probe abandoning: no running PID after grace", {{"job_id", job_id}});
    co_return;
  }
  const std::uint32_t pid = *found;
  const auto& checks = defs->checks;
  log::debug(kTarget, "health probe entering main loop", {{"job_id", job_id}, {"defs", checks.size()}});

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t start_period = 0;
  // The longest start period holds back all the checks, including those with a shorter one.
  for (const auto& check : checks) start_period = std::max(start_period, check.start_period_ms);
  if (start_period != 0) {
    timer.expires_at(after(Clock::now(), start_period));
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::vector<std::uint32_t> failures(checks.size(), 0);
  CheckSchedule schedule(checks, tick_period(checks, settings.min_tick), Clock::now());
  for (;;) {
    timer.expires_at(schedule.next_tick());
    co_await timer.async_wait(asio::use_awaitable);
    const auto due = schedule.take(Clock::now());
    // Tested after the timer wait and before any probe, since the job may have ended in between.
    if (!is_still_supervised(*db, job_id, pid)) {
      log::debug(kTarget, "health probe stopping: job no longer supervised",
                 {{"job_id", job_id}, {"pid", pid}});
      co_return;
    }
    for (const std::size_t i : due) {
      auto result = co_await net::run_probe(checks[i], blocking);
      if (result) {
        if (failures[i] != 0)
          log::info(kTarget, "health check recovered after " + std::to_string(failures[i]) + " failures",
                    {{"job_id", job_id}, {"check", i}});
        // Only failures in a row count: with a threshold of 3, two failures, a success and a
        // failure leave the count at 1.
        failures[i] = 0;
        continue;
      }
      ++failures[i];
      log::warn(
          kTarget, "health check failed",
          {{"job_id", job_id}, {"check", i}, {"failures", failures[i]}, {"error", result.error().text()}});
      // A threshold of 0 acts as 1, so the first failure signals.
      if (failures[i] >= std::max<std::uint32_t>(checks[i].failure_threshold, 1)) {
        log::warn(kTarget, "health check exceeded retries; signalling action to stop",
                  {{"job_id", job_id}, {"pid", pid}, {"check", i}});
        signal_unhealthy_action(defs->stop_signal, pid);
        co_return;
      }
    }
  }
}

}  // namespace zelk::supervisor::health
