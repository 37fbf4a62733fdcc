#include "supervisor/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "supervisor/fixture.hpp"
#include "support/log_capture.hpp"

namespace zelk::supervisor::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// The daemon's arrangement: the jobs loop on a thread of its own, the stop awaited on the front.
class Shutdown : public SupervisorTest {
 protected:
  // Every thread exists before the first child does.
  void SetUp() override {
    SupervisorTest::SetUp();
    jobs_thread_ = std::thread([this] {
      auto work = asio::make_work_guard(rt_.jobs);
      rt_.jobs.run();
    });
  }
  void TearDown() override {
    if (jobs_thread_.joinable()) {
      rt_.jobs.stop();
      jobs_thread_.join();
    }
    SupervisorTest::TearDown();
  }

  // Runs `fn` on the jobs loop and gives its result.
  template <class F>
  auto on_jobs(F fn) {
    std::optional<decltype(fn())> result;
    std::mutex m;
    std::condition_variable cv;
    asio::post(rt_.jobs, [&] {
      auto value = fn();
      std::lock_guard lock(m);
      result = std::move(value);
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
  // Starts the queued jobs and returns once each task's body has begun, as a stop then finds it: a
  // task begins after the pass, and a stop that comes first leaves its job queued instead.
  void dispatch() {
    const auto tasks = on_jobs([this] {
      sup_->dispatch();
      return sup_->task_handles().size();
    });
    EXPECT_TRUE(wait_for([&] { return on_jobs([this] { return body_.started.size(); }) >= tasks; }));
  }

  std::size_t aborted() {
    return on_jobs([this] { return body_.aborted.size(); });
  }
  static bool gone(std::uint32_t pid) {
    return wait_for([pid] { return !os::pid_alive(pid); });
  }
  template <class Pred>
  static bool wait_for(Pred pred) {
    const auto deadline = Clock::now() + 10s;
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Runs `op` on the front loop to its end.
  template <class T>
  T on_front(asio::awaitable<T> op) {
    std::optional<T> result;
    asio::co_spawn(rt_.front, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    rt_.front.restart();
    rt_.front.run();
    return std::move(*result);
  }

  std::uint32_t running(std::string action, std::uint32_t pid, std::uint64_t stop_timeout_ms = 10000) {
    Job j = job(std::move(action), JobStatus::Running);
    j.pid = pid;
    j.is_process = true;
    j.spec.stop_timeout_ms = stop_timeout_ms;
    return add(j);
  }
  void add_service(std::string name, std::vector<std::string> requires_list = {}) {
    ServiceConfig s;
    s.context_name = "core";
    s.service.name = std::move(name);
    s.service.dependencies.requires_ = std::move(requires_list);
    ASSERT_TRUE(db_->services.upsert(s));
  }
  void expect_stopped(std::uint32_t id) {
    const Job j = get(id);
    EXPECT_EQ(j.phase, JobStatus::Cancelled) << id;
    EXPECT_EQ(j.error, "shutdown") << id;
    EXPECT_FALSE(j.pid) << id;
    EXPECT_NE(j.finished_at, 0u) << id;
  }

  std::thread jobs_thread_;
};

// After the waves a job's leader may have been reaped and its number taken by another process:
// the survivor step neither counts nor signals it.
TEST(ShutdownSurvivors, AProcessThatIsNotTheDaemonsOwnIsNoSurvivor) {
  FILE* shell = ::popen("sleep 300 & echo $!", "r");
  ASSERT_NE(shell, nullptr);
  unsigned stranger = 0;
  ASSERT_EQ(std::fscanf(shell, "%u", &stranger), 1);
  ::pclose(shell);
  const std::uint32_t pids[] = {stranger};
  const std::uint32_t ids[] = {0};
  EXPECT_EQ(report_survivors(pids, ids), 0u);
  EXPECT_EQ(sigkill_survivors(pids, ids, std::chrono::milliseconds(100)), 0u);
  EXPECT_TRUE(os::pid_alive(stranger)) << "the stranger was signalled";
  ::kill(static_cast<pid_t>(stranger), SIGKILL);
}

TEST_F(Shutdown, WithNothingRunningTouchesNothing) {
  auto sup = make();
  add(job("a"));
  dispatch();  // a task that the stop must leave alone
  const std::uint32_t bystander = start_child();
  const ShutdownReport report = on_front(graceful_shutdown(sup));
  EXPECT_EQ(report.stopped + report.killed + report.survivors, 0u);
  EXPECT_TRUE(os::pid_alive(bystander));
  EXPECT_TRUE(sup->stopping());
  EXPECT_EQ(aborted(), 0u);
}

TEST_F(Shutdown, StopsDependentsFirstThenCleansUp) {
  auto sup = make();
  const auto order = (home_ / "order").string();
  add_service("db");
  add_service("web", {"db"});
  const auto db_job = running("db", start_child(false, "echo db >> " + order));
  const auto web_job = running("web", start_child(false, "echo web >> " + order));
  const auto stubborn = running("worker", start_child(true), 100);
  const auto orphan = start_child();  // belongs to no job: the orphan step takes it
  Job dead = job("gone", JobStatus::Running);
  dead.pid = 999'999'999;  // not a process: neither stopped nor marked
  const auto dead_id = add(dead);
  add(job("pending"));
  dispatch();

  const ShutdownReport report = on_front(graceful_shutdown(sup));
  EXPECT_EQ(report.stopped, 3u);  // SIGKILL after its stop time-out ended the stubborn one too
  EXPECT_EQ(report.killed, 0u);
  EXPECT_EQ(report.survivors, 0u);
  std::ifstream in(order);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "web\ndb\n");
  for (const auto id : {db_job, web_job, stubborn}) expect_stopped(id);
  EXPECT_EQ(get(dead_id).phase, JobStatus::Running);
  EXPECT_TRUE(gone(orphan));
  EXPECT_TRUE(wait_for([&] { return aborted() == 1; }));
}

TEST_F(Shutdown, PastItsDeadlineLeavesTheWavesToTheSurvivorStep) {
  Settings settings;
  settings.graceful_limit = 0ms;
  settings.kill_grace = 100ms;
  auto sup = make(settings);
  const std::uint32_t pid = start_child(true);
  const auto id = running("web", pid);
  const ShutdownReport report = on_front(graceful_shutdown(sup));
  EXPECT_EQ(report.stopped, 0u);
  EXPECT_EQ(report.killed, 1u);
  EXPECT_TRUE(gone(pid));
  expect_stopped(id);
}

TEST_F(Shutdown, AnAbandonedStopIsFinishedByTheForceStop) {
  Settings settings;
  settings.kill_grace = 200ms;
  auto sup = make(settings);
  const std::uint32_t pid = start_child(true);
  const auto id = running("web", pid, 60000);
  add(job("pending"));
  dispatch();

  auto limited = [](std::shared_ptr<Supervisor> s) -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
    auto first = co_await (graceful_shutdown(s) || limit.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  };
  const auto begun = Clock::now();
  zelk::testing::LogCapture log;
  EXPECT_FALSE(on_front(limited(sup)));
  // Abandoning the wave is the caller's choice, not a failure of its stops.
  EXPECT_EQ(log.count("task join error"), 0) << log.text();
  EXPECT_LT(Clock::now() - begun, 2s);
  EXPECT_TRUE(os::pid_alive(pid));  // the abandoned wave left it as it was, settled before its signal
  expect_stopped(id);

  on_front([](std::shared_ptr<Supervisor> s) -> asio::awaitable<bool> {
    co_await force_shutdown(s);
    co_return true;
  }(sup));
  EXPECT_TRUE(gone(pid));
  expect_stopped(id);
  EXPECT_TRUE(wait_for([&] { return aborted() == 1; }));
}

TEST_F(Shutdown, ForceWithNothingRunningStillKillsLeftoversAndAbortsTasks) {
  auto sup = make();
  add(job("pending"));
  dispatch();
  const std::uint32_t leftover = start_child();
  on_front([](std::shared_ptr<Supervisor> s) -> asio::awaitable<bool> {
    co_await force_shutdown(s);
    co_return true;
  }(sup));
  EXPECT_TRUE(gone(leftover));
  EXPECT_TRUE(wait_for([&] { return aborted() == 1; }));
  EXPECT_TRUE(sup->stopping());
}

}  // namespace
}  // namespace zelk::supervisor::testing
