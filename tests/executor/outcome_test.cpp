/*
 * Job rows are settled directly here, without starting a process, and the resulting row and log
 * are checked. A test saves a job as running, then passes its own copy, with an invented exit
 * status or wait error, to finish_process_job or fail_job and reads the row back. Such a copy
 * counts only while the stored row is still that same running job, so some tests change one of the
 * two in between.
 */
#include "executor/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/sysmon.hpp"
#include "support.hpp"

namespace zelk::executor {
namespace {

using Tags = std::vector<std::string>;

// Names are lowercased, with spaces and hyphens turned into underscores, and a part that sanitises
// to nothing is left out along with its dot. Attempts 0 and 1 add no attempt tag.
TEST(JobLog, SourceAndTags) {
  EXPECT_EQ(job_log_source("My Ctx", "Build-All", 7), "my_ctx.build_all.7");
  EXPECT_EQ(job_log_source("My Ctx", "", 7), "my_ctx.7");
  EXPECT_EQ(job_log_source("core", "备份", 7), "core.7");
  EXPECT_EQ(job_log_source("备份", "备份", 7), "7");
  EXPECT_EQ(job_log_tags(5, 0, "stdout"), (Tags{"job:5", "stream:stdout"}));
  EXPECT_EQ(job_log_tags(5, 1, "stderr"), (Tags{"job:5", "stream:stderr"}));
  EXPECT_EQ(job_log_tags(5, 3, "stdout"), (Tags{"job:5", "attempt:3", "stream:stdout"}));
}

class Outcome : public testing::ExecutorTest {
 protected:
  // A job as the executor holds it after the spawn, saved as running.
  Job running(std::uint32_t pid = 4242) {
    auto job = sh_job("true");
    job.error = "kept";
    job.id = insert(job);
    // The creation time is read back from the row because it is compared, along with the id, to
    // tell whether the row is still this job.
    job.created_at = row(job.id).created_at;
    job.phase = JobStatus::Running;
    job.started_at = now_ms();
    job.pid = pid;
    EXPECT_TRUE(db_->jobs.save(job));
    return job;
  }
};

TEST_F(Outcome, ASuccessKeepsTheErrorTextAndTakesTheLastFigures) {
  const std::uint32_t pid = 0x7ffffff0;  // no such process: only the cache knows it
  const auto job = running(pid);
  os::sysmon::ProcStats stats;
  stats.memory_bytes = 1234;
  stats.cpu_percent = 12.5f;
  stats.uptime_secs = 9;
  const std::pair<std::uint32_t, os::sysmon::ProcStats> sample{pid, stats};
  // The figures must be taken from this cache by pid, since no live process could supply them.
  os::sysmon::cache().store(std::span(&sample, 1));
  finish_process_job(*db_, LoadedJob::of(job), os::ExitStatus{false, 0}, 777);
  const auto done = row(job.id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_EQ(done.error, "kept");
  EXPECT_EQ(done.finished_at, 777u);
  EXPECT_EQ(done.started_at, job.started_at);
  EXPECT_EQ(done.pid, std::nullopt);
  EXPECT_EQ(done.memory_bytes, 1234u);
  EXPECT_EQ(done.cpu_percent, 12.5f);
  EXPECT_EQ(done.uptime_secs, 9u);
  // Empties the shared cache, so the sample does not reach later tests.
  os::sysmon::cache().retain({});
}

// Neither a late exit nor a late wait error may overwrite a cancellation, and finished_at stays
// zero.
TEST_F(Outcome, ASettledOrReplacedRowIsLeftAsItIs) {
  const auto job = running();
  ASSERT_TRUE(db_->jobs.update(job.id, [](Job& j) {
    j.phase = JobStatus::Cancelled;
    j.pid.reset();
    return true;
  }));
  finish_process_job(*db_, LoadedJob::of(job), os::ExitStatus{false, 1}, 777);
  finish_process_job(*db_, LoadedJob::of(job), unexpected(std::string("boom")), 777);
  EXPECT_EQ(row(job.id).phase, JobStatus::Cancelled);
  EXPECT_EQ(row(job.id).finished_at, 0u);

  auto stale = running();
  stale.created_at += 1;  // what the executor loaded was an earlier job under this id
  finish_process_job(*db_, LoadedJob::of(stale), os::ExitStatus{false, 0}, 777);
  EXPECT_EQ(row(stale.id).phase, JobStatus::Running);
  // Given a job, fail_job checks that the row is still that job; given just an id, as in the next
  // test, it does not.
  fail_job(*db_, stale, "spawn error: x");
  EXPECT_EQ(row(stale.id).phase, JobStatus::Running);
}

TEST_F(Outcome, AWaitErrorAndFailJobOnACancelledRow) {
  const auto job = running();
  // The wait error is stored with a prefix and also written to the job's log.
  finish_process_job(*db_, LoadedJob::of(job), unexpected(std::string("No child processes (os error 10)")),
                     777);
  auto failed = row(job.id);
  EXPECT_EQ(failed.phase, JobStatus::Failed);
  EXPECT_EQ(failed.error, "wait error: No child processes (os error 10)");
  EXPECT_EQ(failed.pid, std::nullopt);
  EXPECT_EQ(lines(job.id), (std::vector<std::string>{"wait error: No child processes (os error 10)"}));

  // The unconditional form fails a row in any phase and keeps its exit code and attempt.
  auto cancelled = sh_job("true");
  cancelled.phase = JobStatus::Cancelled;
  cancelled.exit_code = 4;
  cancelled.attempt = 3;
  const auto id = insert(cancelled);
  fail_job(*db_, id, "gave up");
  const auto done = row(id);
  EXPECT_EQ(done.phase, JobStatus::Failed);
  EXPECT_EQ(done.error, "gave up");
  EXPECT_EQ(done.exit_code, 4);
  EXPECT_EQ(done.attempt, 3u);
  const auto log = job_log(id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0].tags, ::testing::ElementsAre("attempt:3", "stream:stderr"));
  fail_job(*db_, 9999, "nothing");  // a missing row: nothing at all
}

}  // namespace
}  // namespace zelk::executor
