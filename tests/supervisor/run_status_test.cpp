/*
 * A run's status is checked from creation to outcome, first as plain decisions and then in a
 * database. The tables call the transition functions directly, where an empty result means that
 * the status stays as it is. The store tests then drive the stepper by hand, one tick for one
 * expected move, so the number and order of the ticks are part of what is tested. The last test
 * spoils a row through a second connection to see how a failed read is handled.
 */
#include "supervisor/run_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "supervisor/fixture.hpp"
#include "support/log_capture.hpp"

namespace zelk::supervisor::testing {
namespace {

using S = RunStatus;
using P = JobStatus;
// An empty phase counts against the run, but only once no other job is open: next to a succeeded
// job it gives Error, next to a pending one no change.
constexpr std::optional<JobStatus> kGone = std::nullopt;

// An open job holds the outcome back, even when another has already failed. A starting run turns
// Running once one of its jobs runs, and goes straight to Ok or Error if all of them have ended by
// then.
TEST(RunStatusMachine, OutcomeOfAStartedRunFollowsItsJobs) {
  struct Case {
    RunStatus current;
    std::vector<std::optional<JobStatus>> jobs;
    std::optional<RunStatus> next;
  } cases[] = {
      {S::Starting, {P::Succeeded, P::Succeeded}, S::Ok},
      {S::Running, {P::Succeeded}, S::Ok},
      {S::Starting, {P::Running, P::Failed}, S::Running},
      {S::Running, {P::Running, P::Failed}, std::nullopt},
      {S::Running, {P::Succeeded, P::Failed}, S::Error},
      {S::Starting, {P::Cancelled}, S::Error},
      {S::Running, {kGone, P::Succeeded}, S::Error},
      {S::Running, {kGone, P::Pending}, std::nullopt},
      {S::Starting, {P::Pending, P::Waiting, P::Retrying}, std::nullopt},
      {S::Starting, {P::Retrying, P::Running}, S::Running},
  };
  for (const auto& c : cases) {
    RunTally tally;
    for (const auto& job : c.jobs) tally.add(job);
    EXPECT_EQ(run_outcome(c.current, tally), c.next) << json::enum_name(c.current) << " " << c.jobs.size();
  }
}

// `all_ok` is ignored for a created run without dependencies, which starts at once. A run that
// already waits leaves that state only when `all_ok` holds.
TEST(RunStatusMachine, DependenciesHoldRunsBack) {
  struct Case {
    RunStatus current;
    bool has_deps;
    bool all_ok;
    std::optional<RunStatus> next;
  } cases[] = {
      {S::Created, false, false, S::Starting},     {S::Created, true, true, S::Starting},
      {S::Created, true, false, S::WaitingDeps},   {S::WaitingDeps, true, true, S::Starting},
      {S::WaitingDeps, true, false, std::nullopt}, {S::WaitingDeps, false, false, std::nullopt},
      {S::Starting, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_status(c.current, c.has_deps, c.all_ok), c.next)
        << json::enum_name(c.current) << " " << c.has_deps << c.all_ok;
  }
}

using RunSteps = SupervisorTest;

TEST_F(RunSteps, RunsMoveThroughTheStoreAndStopBeingReadOnceSettled) {
  RunRecord base;
  base.context_name = "core";
  base.status = S::Created;
  auto dep = db_->runs.insert(base);
  ASSERT_TRUE(dep);
  RunRecord waiting = base;
  waiting.dependencies = {*dep};
  auto dependent = db_->runs.insert(waiting);
  ASSERT_TRUE(dependent);
  Job a = job("a", P::Running);
  const auto a_id = add(a);
  // The link has to exist before the second tick, because a run without jobs would stay at
  // Starting.
  ASSERT_TRUE(db_->runs.link_job(*dep, a_id));

  RunStatusStep step;
  // The job is already running, yet this tick takes its run only as far as Starting; the job's
  // phase shows in the status one tick later.
  step.tick(*db_);  // dep: created -> starting; dependent: waiting
  EXPECT_EQ(db_->runs.get(*dep).value()->status, S::Starting);
  EXPECT_EQ(db_->runs.get(*dependent).value()->status, S::WaitingDeps);
  EXPECT_NE(db_->runs.get(*dep).value()->started_at, 0u);
  step.tick(*db_);  // dep: starting -> running
  EXPECT_EQ(db_->runs.get(*dep).value()->status, S::Running);

  Job done = get(a_id);
  done.phase = P::Succeeded;
  ASSERT_TRUE(db_->jobs.save(done));
  // Only the dependency is checked after this tick. The dependent run gets another tick first, so
  // the test does not rely on the order in which a tick visits the runs.
  step.tick(*db_);
  auto finished = db_->runs.get(*dep).value();
  EXPECT_EQ(finished->status, S::Ok);
  EXPECT_NE(finished->finished_at, 0u);
  step.tick(*db_);  // the dependency is ok now
  EXPECT_EQ(db_->runs.get(*dependent).value()->status, S::Starting);

  // A run without jobs stays starting; an outside edit is seen at the next tick.
  step.tick(*db_);
  EXPECT_EQ(db_->runs.get(*dependent).value()->status, S::Starting);
  const auto b_id = add(job("b", P::Failed));
  // The linked job has already failed, so the next tick goes from Starting to Error without
  // passing through Running.
  ASSERT_TRUE(db_->runs.link_job(*dependent, b_id));
  step.tick(*db_);
  EXPECT_EQ(db_->runs.get(*dependent).value()->status, S::Error);
}

TEST_F(RunSteps, ADependencyThatCannotBeReadIsReportedAndLookedAtAgain) {
  RunRecord dep;
  dep.status = S::Ok;
  auto dep_id = db_->runs.insert(dep);
  ASSERT_TRUE(dep_id);
  RunRecord waiting;
  waiting.status = S::WaitingDeps;
  waiting.dependencies = {*dep_id};
  auto waiting_id = db_->runs.insert(waiting);
  ASSERT_TRUE(waiting_id);
  // Another connection leaves the dependency's row unreadable; the dependency itself is not active.
  auto conn = db::sql::Connection::open(db_->path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  // SQLite keeps text that does not look like a number as text even in an integer column of an
  // ordinary table. The update therefore succeeds, and the trouble appears only when the row is
  // read as a run.
  ASSERT_TRUE(conn->exec(fmt::format("UPDATE runs SET started_at = 'late' WHERE id = {}", *dep_id).c_str()));

  zelk::testing::LogCapture log;
  RunStatusStep step;
  const char* event = "failed to load dependency run";
  const std::string fields = fmt::format("run_id={} dependency={}", *waiting_id, *dep_id);
  step.tick(*db_);
  step.tick(*db_);  // the store has not changed, but the failed read is tried again
  EXPECT_EQ(log.count(event, fields), 2) << log.text();
  // A failed read neither releases the waiting run nor ends it with an error.
  EXPECT_EQ(db_->runs.get(*waiting_id).value()->status, S::WaitingDeps);

  ASSERT_TRUE(conn->exec(fmt::format("UPDATE runs SET started_at = 0 WHERE id = {}", *dep_id).c_str()));
  step.tick(*db_);
  EXPECT_EQ(db_->runs.get(*waiting_id).value()->status, S::Starting);
  // The count covers the whole capture, so 2 means that the tick after the repair logged no
  // further failure.
  EXPECT_EQ(log.count(event), 2);
}

}  // namespace
}  // namespace zelk::supervisor::testing
