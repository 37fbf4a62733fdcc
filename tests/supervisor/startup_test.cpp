/*
 * Checks what the daemon does with stored jobs and services when it starts. Recovery compares
 * running jobs with the processes that have their pids and fails those it cannot match. Autostart
 * then writes a run with pending jobs for services that have none open, and the restart step
 * replaces failed process jobs. The tests call these steps directly on the fixture's store and
 * read the outcome back from it; no supervisor is created.
 */
#include "supervisor/startup.hpp"

#include <gtest/gtest.h>

#include "supervisor/fixture.hpp"
#include "supervisor/service_start.hpp"

namespace zelk::supervisor::testing {
namespace {

// The process may appear to start up to 5 s after the job: for a job at 1'000'000 ms, 1'005'000
// still matches and 1'005'001 does not. An unknown process start is no match.
TEST(Reattach, OnlyAProcessThatStartedNoLaterThanTheJob) {
  struct Case {
    std::optional<std::uint64_t> process_started;
    std::uint64_t job_started;
    bool reattach;
  } cases[] = {
      {1'000'000, 1'000'000, true}, {999'000, 1'000'000, true},    {1'004'999, 1'000'000, true},
      {1'005'000, 1'000'000, true}, {1'005'001, 1'000'000, false}, {std::nullopt, 1'000'000, false},
      {1'000'000, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_reattach(c.process_started, c.job_started), c.reattach) << c.job_started;
}

using Startup = SupervisorTest;

TEST_F(Startup, RecoveryKeepsLiveProcessesAndFailsGoneOrReusedPids) {
  const std::uint32_t pid = start_child();
  const auto started = process_start_ms(pid);
  ASSERT_TRUE(started);
  // The start must be in Unix milliseconds like now_ms, or comparing it with a job's started_at
  // would mean nothing.
  EXPECT_NEAR(static_cast<double>(*started), static_cast<double>(now_ms()), 10'000.0);

  Job live = job("live", JobStatus::Running);
  live.is_process = true;
  live.pid = pid;
  live.started_at = now_ms();
  const auto live_id = add(live);
  // The same pid recorded by a job that started long before this process did: a reused pid.
  Job stale = live;
  // The process started 60 s after this job, far past the 5 s allowed, so the live pid is not
  // taken for the job's own.
  stale.started_at = *started - 60'000;
  const auto stale_id = add(stale);
  Job gone = job("gone", JobStatus::Running);
  // 0x7ffffff0 is above the highest pid Linux hands out, so no process can have it.
  gone.pid = 0x7ffffff0;
  gone.started_at = now_ms();
  const auto gone_id = add(gone);

  recover_running_jobs(*db_);
  EXPECT_EQ(get(live_id).phase, JobStatus::Running);
  EXPECT_EQ(get(live_id).pid, pid);
  const Job s = get(stale_id);
  EXPECT_EQ(s.phase, JobStatus::Failed);
  EXPECT_EQ(s.error, "long-running process no longer running after supervisor restart");
  EXPECT_FALSE(s.pid);
  EXPECT_NE(s.finished_at, 0u);
  EXPECT_EQ(get(gone_id).error, "process not found on restart");
  EXPECT_TRUE(os::pid_alive(pid));  // nothing was signalled
}

TEST_F(Startup, AutostartWritesARunPerServiceWithoutOpenJobs) {
  ActionSpec web;
  web.name = "web";
  web.script = "serve";
  web.is_process = true;
  ASSERT_TRUE(db_->actions.upsert("core", web));
  auto service = [](std::string name, std::vector<std::string> actions) {
    ServiceConfig c;
    c.context_name = "core";
    c.service.name = std::move(name);
    c.service.actions = std::move(actions);
    return c;
  };
  ASSERT_TRUE(db_->services.upsert(service("front", {"web"})));
  // One missing action holds back the whole service: web exists, yet no job is written for it.
  ASSERT_TRUE(db_->services.upsert(service("broken", {"web", "missing"})));
  ASSERT_TRUE(db_->services.upsert(service("busy", {"web"})));
  Job open = job("busy.web", JobStatus::Pending);
  // service_id is what ties the job to busy; being open, it keeps autostart from adding a second
  // one.
  open.service_id = "busy";
  add(open);
  // An earlier run of front, ended, is archived with its job.
  auto old_run = db_->runs.insert(service_run("core", "front", 1));
  ASSERT_TRUE(old_run);
  Job ended = job("front.web", JobStatus::Failed);
  ended.service_id = "front";
  ended.run_id = *old_run;
  const auto ended_id = add(ended);

  autostart_services(*db_);
  auto front = db_->jobs.list_for_service("front").value().jobs;
  // Just the new job is listed: the ended one was archived and no longer shows up here.
  ASSERT_EQ(front.size(), 1u);
  const Job started = get(front[0].id);
  EXPECT_EQ(started.action, "front.web");
  EXPECT_EQ(started.description, "Autostart service front");
  EXPECT_TRUE(started.is_process);
  EXPECT_EQ(started.script, "serve");
  ASSERT_TRUE(started.run_id);
  EXPECT_EQ(db_->runs.get(*started.run_id).value()->name, "service_front");
  EXPECT_TRUE(get(ended_id).archived);
  EXPECT_TRUE(db_->jobs.list_for_service("broken").value().jobs.empty());
  EXPECT_EQ(db_->jobs.list_for_service("busy").value().jobs.size(), 1u);

  // The restart step: a failed process job of front gets one new pending job, once.
  Job failed = get(front[0].id);
  // The job keeps is_process from the autostart, so as a failed one it now qualifies for a
  // restart.
  failed.phase = JobStatus::Failed;
  failed.action_id = "web";
  ASSERT_TRUE(db_->jobs.save(failed));
  restart_process_jobs(*db_);
  // The second call finds the pending job of the first and adds nothing, so the listing holds two:
  // the failed job and its replacement.
  restart_process_jobs(*db_);
  auto after = db_->jobs.list_for_service("front").value().jobs;
  ASSERT_EQ(after.size(), 2u);
  // The newest job comes first in the listing.
  const Job fresh = get(after[0].id);
  EXPECT_EQ(fresh.phase, JobStatus::Pending);
  // The replacement stands outside any run, although the job it replaces belonged to one.
  EXPECT_FALSE(fresh.run_id);
  EXPECT_EQ(fresh.action_id, "web");
}

}  // namespace
}  // namespace zelk::supervisor::testing
