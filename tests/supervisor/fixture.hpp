// Fixtures of the supervisor tests: a store in a temporary HOME, the daemon's loops, a job body
// that only records and waits, and real children that the test itself starts and reaps.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "db/db.hpp"
#include "net/runtime.hpp"
#include "os/signals.hpp"
#include "os/tree.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace zelk::supervisor::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake job body saw; touched on the jobs loop only.
struct BodyLog {
  std::vector<std::uint32_t> started;
  std::vector<std::uint32_t> aborted;
  bool wait = true;  // false: a job ends as soon as it starts
};

inline asio::awaitable<void> fake_body(BodyLog* log, std::uint32_t job_id) {
  log->started.push_back(job_id);
  if (!log->wait) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    log->aborted.push_back(job_id);
    throw;
  }
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.string());
    auto opened = db::Db::open((home_ / "zelk_proc.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
  }

  void TearDown() override {
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    sup_.reset();
    db_.reset();
  }

  std::shared_ptr<Supervisor> make(Settings settings = {}) {
    BodyLog* log = &body_;
    sup_ = std::make_shared<Supervisor>(
        db_, std::make_shared<logs::LogBatcher>(db_->logger), rt_,
        [log](std::uint32_t id) { return fake_body(log, id); }, settings);
    return sup_;
  }

  // Stores a job; later calls are newer.
  std::uint32_t add(Job job) {
    job.created_at = now_ms() + ++created_;  // strictly increasing
    auto id = db_->jobs.save(job);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  static Job job(std::string action, JobStatus phase = JobStatus::Pending) {
    Job j;
    j.action = std::move(action);
    j.phase = phase;
    return j;
  }
  Job get(std::uint32_t id) const { return db_->jobs.get(id).value().value(); }

  // A child of its own that the marker makes unique; `ignore_term` keeps it alive through SIGTERM,
  // `on_term` runs on it. Started with a plain fork, which the thread sanitizer follows, so that
  // the handoffs between the loops after it stay visible to it.
  std::uint32_t start_child(bool ignore_term = false, const std::string& on_term = "") {
    static std::mt19937_64 rng{std::random_device{}()};
    const std::string marker = std::to_string(1000 + rng() % 1000) + "." + std::to_string(rng() % 1000000);
    std::string script = "exec sleep " + marker;
    if (ignore_term) script = "trap '' TERM; exec sleep " + marker;
    if (!on_term.empty()) script = "trap '" + on_term + "; exit 0' TERM; while :; do sleep 0.05; done";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    // Ready once the trap is set: the shell has exec'd sleep, or started its first one.
    const auto comm = "/proc/" + std::to_string(pid) + "/comm";
    auto ready = [&] {
      if (!on_term.empty()) return !os::process_descendants(static_cast<std::uint32_t>(pid)).empty();
      std::ifstream in(comm);
      std::string name;
      return std::getline(in, name) && name == "sleep";
    };
    const auto deadline = Clock::now() + 10s;
    while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return static_cast<std::uint32_t>(pid);
  }

  // Lets the tasks that dispatch started run to their first wait.
  void settle() {
    rt_.jobs.restart();
    rt_.jobs.poll();
  }

  // Runs the jobs loop on this thread until `done` holds or the time is up.
  template <class Pred>
  bool run_until(Pred done, Clock::duration within = 10s) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      rt_.jobs.restart();
      rt_.jobs.run_for(5ms);
    }
    return true;
  }

  zelk::testing::TempDir tmp_{"zelk-sup"};
  const std::filesystem::path home_ = tmp_.path();
  std::shared_ptr<db::Db> db_;
  net::Runtime rt_;
  BodyLog body_;
  std::shared_ptr<Supervisor> sup_;
  std::vector<pid_t> children_;
  std::uint64_t created_ = 0;
};

}  // namespace zelk::supervisor::testing
