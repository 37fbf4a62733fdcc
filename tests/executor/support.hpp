// Fixtures of the executor tests: a temporary HOME, a real database in it, and a jobs loop run by
// the test thread with a one-thread blocking pool whose queue a test can hold.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "db/db.hpp"
#include "executor/executor.hpp"
#include "logs/batcher.hpp"
#include "support/temp_dir.hpp"

namespace zelk::executor::testing {

struct TempHome {
  zelk::testing::TempDir dir{"zelk-exec"};
  const std::string path = dir.path().string();
  TempHome() { env::set("HOME", path); }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open((std::filesystem::path(home_.path) / "var" / "zelk_proc.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
    ctx_ =
        std::make_shared<Context>(Context{db_, std::make_shared<logs::LogBatcher>(db_->logger), pool_, {}});
    ctx_->settings.kill.tree_grace = std::chrono::milliseconds(500);
  }
  void TearDown() override { pool_.join(); }

  // A job of action "build" in context "core" running `script` under sh.
  static Job sh_job(std::string script) {
    Job job;
    job.action = "build";
    job.spec.name = "build";
    job.spec.interpreter = Interpreter::Sh;
    job.script = std::move(script);
    return job;
  }

  std::uint32_t insert(Job job) {
    job.created_at = now_ms();
    auto id = db_->jobs.save(job);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  Job row(std::uint32_t id) {
    auto job = db_->jobs.get(id);
    EXPECT_TRUE(job && *job);
    return job && *job ? **job : Job{};
  }

  // Runs the executor to its end. With `interlude`, the job is held at its kill rules (which it
  // must have) while `interlude` runs on the pool: after the load, before the spawn.
  Job run(std::uint32_t id, const std::function<void()>& interlude = {}) {
    std::promise<void> loaded;
    if (interlude)
      boost::asio::post(pool_, [&, done = loaded.get_future()]() mutable {
        done.wait();
        interlude();
      });
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, execute_job(ctx_, id), [&](std::exception_ptr e) { failure = e; });
    if (interlude) boost::asio::post(io_, [&] { loaded.set_value(); });
    io_.run();
    io_.restart();
    EXPECT_FALSE(failure);
    return row(id);
  }

  // The job's log, oldest first (the store gives the newest second first, each second in order).
  std::vector<logs::LogBatchEntry> job_log(std::uint32_t id) {
    LogFilter filter;
    filter.job_id = id;
    auto records = db_->logs.query(filter);
    EXPECT_TRUE(records);
    if (!records) return {};
    std::stable_sort(records->begin(), records->end(),
                     [](const auto& a, const auto& b) { return a.epoch < b.epoch; });
    return *records;
  }

  std::vector<std::string> lines(std::uint32_t id) {
    std::vector<std::string> out;
    for (const auto& r : job_log(id)) out.push_back(r.content);
    return out;
  }

  TempHome home_;
  std::shared_ptr<db::Db> db_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<Context> ctx_;
  boost::asio::io_context io_;
};

}  // namespace zelk::executor::testing
