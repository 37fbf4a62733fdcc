// Stopping the daemon with jobs running: the graceful stop on SIGTERM, dependents first, and the
// force stop on request. Afterwards no job process is left and the jobs read as cancelled.
#include <gmock/gmock.h>

#include "db/db.hpp"
#include "support/daemon.hpp"

namespace zelk::test {
namespace {

using ::testing::IsEmpty;

// The job as the stopped daemon left it in its store.
Job stored_job(const Daemon& daemon, std::uint32_t id) {
  auto db = db::Db::open(daemon.home() + "/zelk/var/zelk_proc.db");
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  auto job = (*db)->jobs.get(id);
  EXPECT_TRUE(job && *job) << "job " << id;
  return job && *job ? **job : Job{};
}

// Waits until the job runs and has written its first line, so its traps are set.
void wait_started(const Daemon& daemon, std::uint32_t id) {
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  ASSERT_FALSE(daemon.wait_lines(id, 1).empty());
}

TEST(Stop, SigtermStopsRunningJobsDependentsFirst) {
  Daemon daemon;
  // Two services, web requiring db, each running one long job.
  for (const std::string name : {"db", "web"}) {
    daemon.result("action.set",
                  {{"spec", action(daemon, name + "_run", "echo up; sleep 300", {{"is_process", true}})}});
    Json deps = {{"requires", name == "web" ? Json::array({"db"}) : Json::array()}};
    daemon.result(
        "service.set",
        {{"config",
          {{"context_name", "core"},
           {"service",
            {{"name", name}, {"restart", "never"}, {"actions", {name + "_run"}}, {"dependencies", deps}}}}}});
  }
  const auto db_job = daemon.result("service.start", {{"name", "db"}})["job_id"].get<std::uint32_t>();
  const auto web_job = daemon.result("service.start", {{"name", "web"}})["job_id"].get<std::uint32_t>();
  // A plain job, and one that ignores SIGTERM and is killed once its stop time-out has passed.
  const auto plain = daemon.create_job({{"spec", action(daemon, "plain", "echo up; sleep 300")}});
  const auto stubborn = daemon.create_job(
      {{"spec", action(daemon, "stubborn", "trap '' TERM; echo up; sleep 300", {{"stop_timeout_ms", 300}})}});
  for (auto id : {db_job, web_job, plain, stubborn}) wait_started(daemon, id);
  const auto stopped = [&](std::uint32_t id) {
    return "graceful shutdown: job stopped pid=" + daemon.result("job.get", {{"id", id}})["pid"].dump() +
           "\n";
  };
  const std::string db_stopped = stopped(db_job), web_stopped = stopped(web_job);

  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
  for (const std::string name : {"db_run", "web_run", "plain", "stubborn"})
    EXPECT_THAT(daemon.processes(name), IsEmpty()) << name;
  for (auto id : {db_job, web_job, plain, stubborn}) {
    const auto job = stored_job(daemon, id);
    EXPECT_EQ(job.phase, JobStatus::Cancelled) << id;
    EXPECT_EQ(job.error, "shutdown") << id;
    EXPECT_FALSE(job.pid) << id;
  }
  // web's wave ends before db's begins.
  const auto log = daemon.log();
  ASSERT_NE(log.find(web_stopped), std::string::npos) << log;
  EXPECT_LT(log.find(web_stopped), log.find(db_stopped)) << log;
  EXPECT_NE(log.find("graceful shutdown: completed"), std::string::npos) << log;
  EXPECT_NE(log.find("zelk_proc_server stopped"), std::string::npos) << log;
}

TEST(Stop, ForceStopOverRpcKillsEveryJob) {
  Daemon daemon;
  const auto plain = daemon.create_job({{"spec", action(daemon, "plain", "echo up; sleep 300 & wait")}});
  const auto stubborn =
      daemon.create_job({{"spec", action(daemon, "stubborn", "trap '' TERM; echo up; sleep 300")}});
  for (auto id : {plain, stubborn}) wait_started(daemon, id);

  EXPECT_EQ(daemon.result("system.shutdown", {{"force", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(daemon.wait(), 0) << daemon.log();
  for (const std::string name : {"plain", "stubborn"}) EXPECT_THAT(daemon.processes(name), IsEmpty()) << name;
  for (auto id : {plain, stubborn}) {
    const auto job = stored_job(daemon, id);
    EXPECT_EQ(job.phase, JobStatus::Cancelled) << id;
    EXPECT_EQ(job.error, "shutdown") << id;
  }
  const auto log = daemon.log();
  EXPECT_NE(log.find("force shutdown: complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("graceful shutdown: stopping wave"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelk::test
