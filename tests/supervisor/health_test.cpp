#include "supervisor/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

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
