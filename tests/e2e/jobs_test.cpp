// Jobs from request to outcome through the real daemon: output, exit codes, retries, cancels and
// the dependency gate of a service's run.
#include <gmock/gmock.h>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(Jobs, OutcomesAndOutput) {
  Daemon daemon;
  struct Case {
    std::string name, script, phase;
    int exit_code;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"ok",
       "echo one; echo two >&2; echo three",
       "succeeded",
       0,
       "",
       {"stdout: one", "stderr: two", "stdout: three"}},
      {"exit3", "echo before; exit 3", "failed", 3, "exited with code 3", {"stdout: before"}},
      {"signalled", "echo bye; kill -KILL $$", "failed", -1, "exited with code -1", {"stdout: bye"}},
      {"crlf",
       "printf 'dos\\r\\nlast without end'",
       "succeeded",
       0,
       "",
       {"stdout: dos", "stdout: last without end"}},
  };
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) ids.push_back(daemon.create_job({{"spec", action(daemon, c.name, c.script)}}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto job = daemon.wait_job(ids[i]);
    ASSERT_TRUE(job.is_object()) << c.name;
    EXPECT_EQ(job["phase"], c.phase) << c.name;
    EXPECT_EQ(job["exit_code"], c.exit_code) << c.name;
    EXPECT_EQ(job["error"], c.error) << c.name;
    EXPECT_FALSE(job.contains("pid")) << c.name;
    EXPECT_GE(job["finished_at"].get<std::uint64_t>(), job["started_at"].get<std::uint64_t>()) << c.name;
    EXPECT_THAT(daemon.wait_lines(ids[i], c.lines.size()), UnorderedElementsAreArray(c.lines)) << c.name;
  }
}

TEST(Jobs, RetriesWhileAttemptsRemain) {
  Daemon daemon;
  // Fails every time: three runs, then failed with the attempts used up.
  const auto always = daemon.create_job(
      {{"spec", action(daemon, "always", "echo try; exit 4", {{"retry_policy", {{"max_attempts", 2}}}})}});
  // Fails once, then succeeds on its second run.
  const auto once = daemon.create_job(
      {{"spec",
        action(daemon, "once",
               "test -e \"$HOME/once\" && { echo second; exit 0; }; touch \"$HOME/once\"; echo first; exit 1",
               {{"retry_policy", {{"max_attempts", 3}}}})}});

  auto failed = daemon.wait_job(always);
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["attempt"], 2);
  EXPECT_EQ(failed["exit_code"], 4);
  EXPECT_EQ(failed["error"], "exited with code 4");
  EXPECT_THAT(daemon.wait_lines(always, 3), ElementsAre("stdout: try", "stdout: try", "stdout: try"));

  auto succeeded = daemon.wait_job(once);
  ASSERT_TRUE(succeeded.is_object());
  EXPECT_EQ(succeeded["phase"], "succeeded");
  EXPECT_EQ(succeeded["attempt"], 1);
  EXPECT_EQ(succeeded["exit_code"], 0);
  EXPECT_EQ(daemon.result("job.attempts", {{"id", once}}), (Json{{"attempts", 1}, {"max_attempts", 3}}));
  EXPECT_THAT(daemon.wait_lines(once, 2), UnorderedElementsAre("stdout: first", "stdout: second"));

  const auto log = daemon.log();
  EXPECT_NE(log.find("job will retry"), std::string::npos) << log;
}

TEST(Jobs, CancelEndsARunningJobsWholeTree) {
  Daemon daemon;
  // A child that outlives its shell unless the tree is stopped.
  const auto id = daemon.create_job({{"spec", action(daemon, "sleeper", "sleep 300 & echo started; wait")}});
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  ASSERT_THAT(daemon.wait_lines(id, 1), ElementsAre("stdout: started"));
  EXPECT_EQ(daemon.processes("sleeper").size(), 2u);

  EXPECT_EQ(daemon.result("job.cancel", {{"id", id}}), (Json{{"ok", true}}));
  // The cancel answers once the tree is gone.
  EXPECT_THAT(daemon.processes("sleeper"), IsEmpty());
  auto job = daemon.result("job.get", {{"id", id}});
  EXPECT_EQ(job["phase"], "cancelled");
  EXPECT_FALSE(job.contains("pid"));

  // The exit that the cancel caused does not overwrite it: a later job's outcome comes after the
  // executor saw the first exit (one executor loop handles both, in order).
  const auto after = daemon.create_job({{"spec", action(daemon, "after", "true")}});
  ASSERT_TRUE(daemon.wait_job(after).is_object());
  EXPECT_EQ(daemon.result("job.get", {{"id", id}})["phase"], "cancelled");
}

// Two actions of a service, the first requiring the second: the gate holds the first until the
// second has succeeded, and cancels it when the second fails.
TEST(Jobs, ARequiredJobOfTheRunGoesFirst) {
  Daemon daemon;
  struct Case {
    std::string service, migrate_exit, app_phase;
  } cases[] = {{"shop", "0", "succeeded"}, {"blog", "1", "cancelled"}};
  for (const auto& c : cases) {
    const std::string migrate = c.service + "_migrate", app = c.service + "_app";
    daemon.result(
        "action.set",
        {{"context", "e2e"},
         {"spec", action(daemon, migrate,
                         "sleep 0.3; echo done > \"$HOME/" + migrate + "\"; exit " + c.migrate_exit)}});
    daemon.result("action.set",
                  {{"context", "e2e"},
                   {"spec", action(daemon, app, "cat \"$HOME/" + migrate + "\"",
                                   {{"depends_on", {{{"action", migrate}, {"dep_type", "requires"}}}}})}});
    daemon.result(
        "service.set",
        {{"config",
          {{"context_name", "e2e"},
           {"service", {{"name", c.service}, {"restart", "never"}, {"actions", {app, migrate}}}}}}});
    auto started = daemon.result("service.start", {{"context", "e2e"}, {"name", c.service}});
    ASSERT_TRUE(started.contains("run_id")) << json::dump(started);

    auto ids = daemon.result("run.get_jobs", {{"id", started["run_id"]}})["job_ids"];
    ASSERT_EQ(ids.size(), 2u) << json::dump(ids);
    auto app_job = daemon.wait_job(ids[0].get<std::uint32_t>());
    auto migrate_job = daemon.wait_job(ids[1].get<std::uint32_t>());
    ASSERT_TRUE(app_job.is_object() && migrate_job.is_object());
    EXPECT_EQ(app_job["action"], c.service + "." + app);
    EXPECT_EQ(migrate_job["phase"], c.migrate_exit == "0" ? "succeeded" : "failed") << c.service;
    EXPECT_EQ(app_job["phase"], c.app_phase) << c.service << ": " << json::dump(app_job);
    if (c.app_phase == "succeeded") {
      EXPECT_GE(app_job["started_at"].get<std::uint64_t>(), migrate_job["finished_at"].get<std::uint64_t>());
      EXPECT_THAT(daemon.wait_lines(ids[0].get<std::uint32_t>(), 1), ElementsAre("stdout: done"));
    } else {
      EXPECT_EQ(app_job["started_at"], 0) << "a job whose requirement failed never starts";
    }
  }
}

}  // namespace
}  // namespace zelk::test
