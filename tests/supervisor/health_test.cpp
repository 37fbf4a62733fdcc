#include "supervisor/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "supervisor/fixture.hpp"

namespace zelk::supervisor::testing {
namespace {

using HealthProbe = SupervisorTest;

TEST(HealthTick, SmallestIntervalWithAFloor) {
  auto check = [](std::uint64_t interval) {
    net::ProbeConfig c;
    c.interval_ms = interval;
    return c;
  };
  EXPECT_EQ(health::tick_period({check(2000), check(5000)}, 100ms), 2000ms);
  EXPECT_EQ(health::tick_period({check(50)}, 100ms), 100ms);
}

// How often each check runs in `span` when every tick is taken `late` after its place.
std::vector<int> runs(const std::vector<std::uint64_t>& intervals, std::chrono::milliseconds span,
                      const std::function<std::chrono::microseconds(int)>& late) {
  std::vector<net::ProbeConfig> checks;
  for (auto interval : intervals) {
    checks.emplace_back();
    checks.back().interval_ms = interval;
  }
  const Clock::time_point start{};
  health::CheckSchedule schedule(checks, health::tick_period(checks, 100ms), start);
  std::vector<int> count(checks.size(), 0);
  for (int k = 0; schedule.next_tick() <= start + span; ++k) {
    for (auto i : schedule.take(schedule.next_tick() + late(k))) ++count[i];
  }
  return count;
}

TEST(HealthTick, ChecksDueAtATickRunAtItWhateverTheJitter) {
  // Each tick is taken a little late by a varying amount, as a timer wakes.
  auto jitter = [](int k) { return std::chrono::microseconds((k * 7919) % 1900 + 20); };
  EXPECT_EQ(runs({500}, 5500ms, jitter), std::vector<int>{11});
  EXPECT_EQ(runs({200}, 6000ms, jitter), std::vector<int>{30});
  EXPECT_EQ(runs({50}, 1000ms, jitter), std::vector<int>{10});  // the 100 ms tick, every time
  // The 5000 ms check waits for the third 2000 ms tick, 6 s, then runs at 12 and 18 s.
  EXPECT_EQ(runs({2000, 5000}, 18000ms, jitter), (std::vector<int>{9, 3}));
  // A tick 10 ms late restarts the schedule from when it was taken: nothing is made up, and the
  // check still runs at every tick.
  auto held = [](int k) {
    return k == 3 ? std::chrono::microseconds(10000) : std::chrono::microseconds(300);
  };
  EXPECT_EQ(runs({500}, 5500ms, held), std::vector<int>{10});
}

TEST_F(HealthProbe, FailingChecksSignalTheProcessAtTheThreshold) {
  // A port that refuses: bound once, then released.
  std::uint16_t port;
  {
    asio::ip::tcp::acceptor a(rt_.jobs, {asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  const std::uint32_t pid = start_child();
  Job j = job("svc.web", JobStatus::Running);
  j.is_process = true;
  j.pid = pid;
  HealthCheck check;
  check.tcp_port = port;
  check.health_check_policy = HealthCheckPolicy{};
  check.health_check_policy->interval_ms = 20;
  check.health_check_policy->retries = 2;
  j.spec.health_checks = {HealthCheck{}, check};  // the first names no target
  j.spec.stop_signal = "SIGINT";
  const auto id = add(j);

  bool ended = false;
  health::ProbeSettings fast;
  fast.min_tick = 20ms;
  asio::co_spawn(rt_.jobs, health::run_health_probe(db_, id, rt_.blocking, fast),
                 [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(run_until([&] { return ended; }));
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  children_.clear();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(get(id).phase, JobStatus::Running);  // the row is the executor's
}

TEST_F(HealthProbe, EndsWhenTheJobIsNoLongerSupervisedOrNeverRuns) {
  asio::ip::tcp::acceptor listening(rt_.jobs, {asio::ip::address_v4::loopback(), 0});
  const std::uint32_t pid = start_child();
  Job j = job("svc.web", JobStatus::Running);
  j.pid = pid;
  HealthCheck check;
  check.tcp_port = listening.local_endpoint().port();
  check.health_check_policy = HealthCheckPolicy{};
  check.health_check_policy->interval_ms = 20;
  j.spec.health_checks = {check};
  const auto id = add(j);
  health::ProbeSettings fast;
  fast.min_tick = 20ms;
  fast.wait_step = 5ms;
  fast.wait_limit = 50ms;

  bool ended = false;
  asio::co_spawn(rt_.jobs, health::run_health_probe(db_, id, rt_.blocking, fast),
                 [&](std::exception_ptr) { ended = true; });
  run_until([] { return false; }, 100ms);
  EXPECT_FALSE(ended);  // checks pass: it keeps watching
  Job retrying = get(id);
  retrying.phase = JobStatus::Retrying;
  ASSERT_TRUE(db_->jobs.save(retrying));
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_TRUE(os::pid_alive(pid));

  // Never seen running: given up after the wait.
  const auto pending = add(job("svc.other"));
  bool gave_up = false;
  asio::co_spawn(rt_.jobs, health::run_health_probe(db_, pending, rt_.blocking, fast),
                 [&](std::exception_ptr) { gave_up = true; });
  ASSERT_TRUE(run_until([&] { return gave_up; }, 2s));
}

}  // namespace
}  // namespace zelk::supervisor::testing
