/*
 * Feeds the scheduler hand-made ticks and counts the jobs that appear in the fixture's store. A
 * test stores actions with a schedule, calls tick with times it picks and looks the jobs up by
 * name, so long spans pass without waiting. Nothing here runs the created jobs: they stay pending
 * and use up the action's instance limit until finish_all settles them. The last test runs the
 * scheduler's coroutine on the real jobs loop instead.
 */
#include "supervisor/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "supervisor/fixture.hpp"
#include "supervisor/scheduled_jobs.hpp"

namespace zelk::supervisor::testing {
namespace {

using scheduler::Scheduler;

// A tick at that Unix second, whose monotonic place keeps step with it.
Tick at(std::int64_t seconds) {
  const std::chrono::seconds since(seconds);
  return {Instant(since), std::chrono::steady_clock::time_point{} + since};
}

class SchedulerTest : public SupervisorTest {
 protected:
  // An empty cron with an interval of 0 leaves the action unscheduled, and leaving out instances
  // gives a limit of one open job. A failed ASSERT in here ends this helper, not the test that
  // called it.
  void scheduled(const std::string& name, std::string cron, std::uint32_t interval_ms,
                 std::optional<std::uint8_t> instances = std::nullopt) {
    ActionSpec spec;
    spec.name = name;
    spec.script = "echo " + name;
    spec.description = "about " + name;
    spec.schedule_policy = SchedulePolicy{};
    spec.schedule_policy->cron = std::move(cron);
    spec.schedule_policy->interval_ms = interval_ms;
    spec.schedule_policy->nr_of_instances = instances;
    ASSERT_TRUE(db_->actions.upsert("core", spec));
  }
  std::vector<JobSummary> jobs_of(const std::string& action) {
    JobFilter filter;
    filter.limit = 1000;
    std::vector<JobSummary> out;
    const auto listed = db_->jobs.list(filter).value();
    for (const auto& j : listed.jobs)
      if (j.name == action) out.push_back(j);
    return out;
  }
  // Settles every open job, as if each had run.
  void finish_all() {
    JobFilter filter;
    filter.limit = 1000;
    const auto listed = db_->jobs.list(filter).value();
    for (const auto& j : listed.jobs) {
      // The listing gives summaries while save takes a whole Job, so each one is read back first.
      Job done = get(j.id);
      done.phase = JobStatus::Succeeded;
      ASSERT_TRUE(db_->jobs.save(done));
    }
  }
};

TEST_F(SchedulerTest, CronAndIntervalFireAtTheirTimesAndCreateTaggedJobs) {
  scheduled("every10", "*/10 * * * *", 0, 5);
  scheduled("minute", "", 60000, 5);
  scheduled("plain", "", 0);  // not scheduled
  Scheduler s(db_);
  const std::int64_t t0 = 1'700'000'005;  // 5 s past a whole ten minutes
  s.tick(at(t0));  // both fire at once: the cron measured from the epoch, the interval new
  EXPECT_EQ(jobs_of("every10").size(), 1u);
  EXPECT_EQ(jobs_of("minute").size(), 1u);
  EXPECT_FALSE(s.has_entry("core:plain"));
  s.tick(at(t0 + 30));
  EXPECT_EQ(jobs_of("every10").size(), 1u);
  EXPECT_EQ(jobs_of("minute").size(), 1u);
  // 65 s after the first fire the 60 s interval has run out; at 30 s it had not.
  s.tick(at(t0 + 65));
  EXPECT_EQ(jobs_of("minute").size(), 2u);
  // 1'700'000'400 is a multiple of 600 and lies between the previous tick and this one, so the
  // cron comes due again.
  s.tick(at(t0 - 5 + 600));  // the next whole ten minutes
  EXPECT_EQ(jobs_of("every10").size(), 2u);

  const Job cron_job = get(jobs_of("every10").back().id);
  EXPECT_EQ(cron_job.tags, (std::vector<std::string>{"scheduled", "cron"}));
  EXPECT_EQ(cron_job.description, "about every10");
  EXPECT_EQ(cron_job.script, "echo every10");
  EXPECT_EQ(cron_job.phase, JobStatus::Pending);
  EXPECT_FALSE(cron_job.is_process);
  EXPECT_EQ(get(jobs_of("minute").back().id).tags, (std::vector<std::string>{"scheduled", "interval"}));
}

TEST_F(SchedulerTest, InstanceLimitWindowAndDeletionHoldFiringBack) {
  scheduled("once", "", 1000);
  Scheduler s(db_);
  s.tick(at(1000));
  s.tick(at(1010));  // the first job is still pending: at the limit of 1
  EXPECT_EQ(jobs_of("once").size(), 1u);
  EXPECT_EQ(count_active_scheduled_jobs(*db_, "core", "once"), 1u);
  finish_all();
  s.tick(at(1011));
  EXPECT_EQ(jobs_of("once").size(), 2u);

  ActionSpec windowed;
  windowed.name = "windowed";
  windowed.schedule_policy = SchedulePolicy{};
  windowed.schedule_policy->interval_ms = 1000;
  windowed.schedule_policy->start_time = 2000;
  windowed.schedule_policy->end_time = 3000;
  ASSERT_TRUE(db_->actions.upsert("core", windowed));
  // Both ends of the window belong to it: 1999 and 3001 create nothing, 3000 does. Stepping back
  // from 3001 to 3000 works because the action has not fired yet, so there is no earlier fire to
  // measure the interval from.
  s.tick(at(1999));
  s.tick(at(3001));
  EXPECT_TRUE(jobs_of("windowed").empty());
  s.tick(at(3000));
  EXPECT_EQ(jobs_of("windowed").size(), 1u);

  // A deleted action loses its state; brought back, its cron fires at once again.
  finish_all();
  scheduled("back", "0 0 1 1 *", 0);
  s.tick(at(1'700'000'000));
  EXPECT_EQ(jobs_of("back").size(), 1u);
  ASSERT_TRUE(db_->actions.remove("core", "back"));
  // The entry is dropped by a tick that no longer finds the action, so one must come between the
  // removal and the return. With the old state kept, a yearly cron would not be due 2 s after it
  // fired.
  s.tick(at(1'700'000'001));
  EXPECT_FALSE(s.has_entry("core:back"));
  // The deleted action's job is still pending and would hold the new one at its limit of one.
  finish_all();
  scheduled("back", "0 0 1 1 *", 0);
  s.tick(at(1'700'000'002));
  EXPECT_EQ(jobs_of("back").size(), 2u);
}

TEST_F(SchedulerTest, DrainingOrAnInvalidCronCreatesNothing) {
  // Blanks are a cron that is set but invalid, unlike the empty string, which sets none: the
  // action gets an entry but no job.
  scheduled("bad", "   ", 0);
  scheduled("drained", "", 1000);
  Scheduler s(db_);
  s.tick(at(100));
  EXPECT_TRUE(jobs_of("bad").empty());
  EXPECT_TRUE(s.has_entry("core:bad"));
  EXPECT_EQ(jobs_of("drained").size(), 1u);
  finish_all();
  (void)db_->begin_drain();
  // The 1 s interval is long past and the earlier job is settled, so the drain alone holds the
  // action back.
  s.tick(at(200));
  EXPECT_EQ(jobs_of("drained").size(), 1u);
}

TEST_F(SchedulerTest, TheTaskTicksOnItsPeriod) {
  // A 1 ms interval is due again by the next 10 ms tick, so it is the limit of one that keeps the
  // count at exactly 1 until finish_all.
  scheduled("fast", "", 1);
  scheduler::Settings settings;
  settings.period = 10ms;
  asio::co_spawn(rt_.jobs, scheduler::run(db_, settings), asio::detached);
  ASSERT_TRUE(run_until([&] { return jobs_of("fast").size() == 1; }));
  finish_all();
  ASSERT_TRUE(run_until([&] { return jobs_of("fast").size() == 2; }));
  rt_.jobs.stop();
}

}  // namespace
}  // namespace zelk::supervisor::testing
