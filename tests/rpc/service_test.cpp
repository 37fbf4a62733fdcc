/*
 * Exercises the service methods over a real store: definitions, starts that write a run with
 * pending jobs, stops, resets and status. No process is started here; job phases, pids and runtime
 * verdicts are written by hand, so each state is set up exactly. Most tests begin with web and db,
 * or define their own services, and then compare replies with the stored runs and jobs. The last
 * test calls the health override on its own.
 */
#include <gtest/gtest.h>

#include "rpc/service_query.hpp"
#include "rpc_fixture.hpp"

namespace zelk::rpc {
namespace {

class ServiceRpc : public testing::StoreRpcTest {
 protected:
  // web requires db; each has one action of its own.
  void define_web_and_db() {
    action("core", "serve");
    action("core", "migrate");
    // db goes first because service.set refuses a required service that it cannot find. "net" is
    // only an ordering entry and need not exist. The two calls also show both accepted forms, with
    // and without "config".
    ok("service.set", R"({"config":{"context_name":"core","service":{"name":"db","actions":["migrate"]}}})");
    ok("service.set", R"({"context_name":"core","service":{"name":"web","actions":["serve"],
                          "dependencies":{"requires":["db"],"after":["net"]}}})");
  }
  // Loads the full jobs behind the service's listing, newest first. Archived jobs are not in it,
  // so the size tells how many starts are still in view.
  std::vector<Job> jobs_of(const char* service) {
    std::vector<Job> jobs;
    auto listed = db_->jobs.list_for_service(service);
    EXPECT_TRUE(listed);
    for (const auto& s : listed->jobs) jobs.push_back(**db_->jobs.get(s.id));
    return jobs;
  }
  // Writes a phase straight into the store. The defaults reset the finish time and attempt left by
  // an earlier call. A failed assertion here leaves only this helper, not the test.
  void set_phase(std::uint32_t id, JobStatus phase, std::uint64_t finished = 0, std::uint32_t attempt = 0) {
    ASSERT_TRUE(db_->jobs.update(id, [&](Job& j) {
      j.phase = phase;
      j.finished_at = finished;
      j.attempt = attempt;
      return true;
    }));
  }
};

TEST_F(ServiceRpc, DefineGetListDelete) {
  define_web_and_db();
  EXPECT_EQ(ok("service.get", R"(["web"])")["service"]["dependencies"]["requires"], Json::array({"db"}));
  EXPECT_EQ(ok("service.list"), Json::parse(R"({"value":["db","web"]})"));
  EXPECT_EQ(ok("service.list_full", R"({"context":"dev"})"), Json::parse(R"({"value":[]})"));
  EXPECT_EQ(ok("service.tree")["ascii"], "db [core] -> (no deps)\nweb [core] -> requires:db, after:net\n");
  EXPECT_EQ(ok("service.why", R"(["web"])")["blocked"], false);
  // Deleting a service that another requires is allowed; web then reports the gap as its reason
  // for waiting.
  ok("service.delete", R"({"name":"db"})");
  EXPECT_EQ(ok("service.why", R"(["web"])")["waiting_on"], Json::array({"missing dependency: db"}));
  EXPECT_EQ(error("service.get", R"(["db"])"), "-32000 service 'db' not found");

  // These rows rely on the state above: db is already deleted, so a second delete finds nothing,
  // and web still exists, so only "cache" is reported as missing.
  const char* errors[][3] = {
      {"service.get", "{}", "-32602 missing 'name' parameter"},
      {"service.status", R"({"name":5})", "-32602 missing 'name' parameter"},
      {"service.delete", R"(["db"])", "-32000 service 'db' not found"},
      {"service.set", R"({"name":"x","actions":[]})", "-32602 invalid service config"},
      {"service.set",
       R"({"config":{"context_name":"core","service":{"name":"x","dependencies":{"requires":["web","cache"]}}}})",
       "-32602 required dependency 'cache' not found"},
      {"service.start", R"(["nope"])", "-32000 service 'nope' not found"},
      {"service.stop", "[]", "-32602 missing 'name' parameter"},
      {"service.restart", "{}", "-32602 missing 'name' parameter"},
      {"service.restart", R"(["nope"])", "-32000 service 'nope' not found"},
      {"service.kill", R"({"signal":"SIGKILL"})", "-32602 missing 'name' parameter"},
  };
  for (const auto& e : errors) EXPECT_EQ(error(e[0], e[1]), e[2]) << e[0] << " " << e[1];
  EXPECT_EQ(ok("service.list"), Json::parse(R"({"value":["web"]})"));  // the refused set wrote nothing
}

TEST_F(ServiceRpc, StartWritesARunAndPendingJobsAndReplacesTheOldOnes) {
  define_web_and_db();
  const Json first = ok("service.start", R"(["web"])");
  ASSERT_EQ(first["ok"], true);
  auto run = db_->runs.get(first["run_id"].get<std::uint32_t>());
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->name, "service_web");
  EXPECT_EQ((*run)->status, RunStatus::Starting);
  EXPECT_EQ((*run)->created_at, (*run)->started_at);
  auto jobs = jobs_of("web");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, first["job_id"]);
  // The job's action is qualified with the service name, while action_id keeps the plain name from
  // the service's list.
  EXPECT_EQ(jobs[0].action, "web.serve");
  EXPECT_EQ(jobs[0].action_id, "serve");
  EXPECT_EQ(jobs[0].description, "Start service web");
  EXPECT_EQ(jobs[0].phase, JobStatus::Pending);
  EXPECT_EQ(jobs[0].run_id, first["run_id"]);
  EXPECT_EQ(*db_->runs.job_ids(first["run_id"].get<std::uint32_t>()), std::vector<std::uint32_t>{jobs[0].id});

  // A restart cancels the pending job, archives the old run and its jobs, and starts afresh.
  const Json second = ok("service.restart", R"(["web"])");
  // jobs still holds the snapshot taken after the first start, so its id is that of the old job
  // until the reload below.
  EXPECT_EQ((**db_->jobs.get(jobs[0].id)).phase, JobStatus::Cancelled);
  EXPECT_TRUE((**db_->jobs.get(jobs[0].id)).archived);
  EXPECT_TRUE((**db_->runs.get(first["run_id"].get<std::uint32_t>())).archived);
  jobs = jobs_of("web");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, second["job_id"]);

  // Without replacing, the pending job and its run stay as they are, beside the new ones.
  const Json third = ok("service.start", R"({"name":"web","replace_existing_jobs":false})");
  // Copied out of the lookup, so the checks read one state of the job.
  auto kept = **db_->jobs.get(second["job_id"].get<std::uint32_t>());
  EXPECT_EQ(kept.phase, JobStatus::Pending);
  EXPECT_FALSE(kept.archived);
  EXPECT_FALSE((**db_->runs.get(second["run_id"].get<std::uint32_t>())).archived);
  jobs = jobs_of("web");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, third["job_id"]);
}

TEST_F(ServiceRpc, StartFaults) {
  action("core", "a");
  ok("service.set", R"({"context_name":"core","service":{"name":"s","actions":["a"]}})");
  ok("service.set", R"({"context_name":"core","service":{"name":"empty"}})");
  // A missing action anywhere in the list is found before anything changes: the running start
  // stays, and no run or job is added.
  const Json started = ok("service.start", R"(["s"])");
  // service.set accepts an action that does not exist; the start is what checks it. "a" comes
  // first and does exist, so a start that replaced jobs one action at a time would already have
  // cancelled the old job before it reached "b".
  ok("service.set", R"({"context_name":"core","service":{"name":"s","actions":["a","b"]}})");
  EXPECT_EQ(error("service.start", R"(["s"])"), "-32000 action 'b' not found in context 'core'");
  EXPECT_EQ((**db_->runs.latest_for_service("s")).id, started["run_id"]);
  const auto jobs = jobs_of("s");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].phase, JobStatus::Pending);
  EXPECT_EQ(jobs[0].id, started["job_id"]);
  EXPECT_EQ(error("service.start", R"(["empty"])"), "-32602 service has no actions");
}

TEST_F(ServiceRpc, StopTakesDependentsDownFirst) {
  define_web_and_db();
  // Completes the chain api, web, db, in which each requires the next.
  ok("service.set", R"({"context_name":"core","service":{"name":"api","actions":["serve"],
                        "dependencies":{"requires":["web"]}}})");
  for (const char* name : {"db", "web", "api"})
    ok("service.start", (std::string(R"({"name":")") + name + "\"}").c_str());
  // Stopping db first takes down what depends on it, the farthest first: api, then web. Each of
  // the three has one pending job, which gives the count of 3.
  const Json stopped = ok("service.stop", R"({"name":"db","remove_jobs":true})");
  EXPECT_EQ(stopped["stopped_dependents"], Json::array({"api", "web"}));
  EXPECT_EQ(stopped["cancelled"], 3);
  for (const char* name : {"db", "web", "api"}) {
    // For db this loop has nothing to visit, because remove_jobs archived its job; the dependents'
    // jobs are cancelled but stay in the listing.
    for (const auto& job : jobs_of(name)) EXPECT_EQ(job.phase, JobStatus::Cancelled) << name;
  }
  EXPECT_TRUE(jobs_of("db").empty());  // archived
  EXPECT_EQ(jobs_of("web").size(), 1u);

  // A name without a service is stopped by its jobs alone; kill ignores the signal.
  EXPECT_EQ(ok("service.stop", R"(["ghost"])"),
            Json::parse(R"({"cancelled":0,"ok":true,"stopped_dependents":[]})"));
  // The stop left api without an active job, so it is started again to give the kill exactly one
  // pending job to count.
  ok("service.start", R"(["api"])");
  EXPECT_EQ(ok("service.kill", R"(["api","SIGKILL"])"), Json::parse(R"({"killed":1,"ok":true})"));
}

TEST_F(ServiceRpc, StartAllStopAllAndResetFailed) {
  define_web_and_db();
  // Neither sys nor lost has its action defined in dev. start_all leaves both out and still
  // replies ok.
  ok("service.set", R"({"context_name":"dev","service":{"name":"sys","class":"system","actions":["x"]}})");
  ok("service.set", R"({"context_name":"dev","service":{"name":"lost","actions":["missing"]}})");
  EXPECT_EQ(ok("service.start_all"), Json::parse(R"({"ok":true,"started":["db","web"]})"));
  // The service passed over got no run either.
  EXPECT_FALSE(*db_->runs.latest_for_service("lost"));
  EXPECT_EQ(ok("service.stop_all"), Json::parse(R"({"ok":true,"stopped":2})"));

  // db has a run and no verdict; web's probe failed; lost never ran but has nothing to start.
  app_.service_states->update({"core", "web"}, [](supervisor::ServiceRuntimeState& s) {
    s.health = supervisor::ProbeFailed{3, "refused"};
  });
  // Without force only a service with a failed verdict is started again, so db is left alone; with
  // force, db is started as well.
  EXPECT_EQ(ok("service.reset_failed"),
            Json::parse(R"({"force":false,"left_alone":["db"],"ok":true,"respawned":["web"]})"));
  auto web = jobs_of("web");
  // The reset replaced the job of the earlier start instead of adding a second one.
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].description, "Reset service web");
  EXPECT_EQ(ok("service.reset_failed", R"({"force":true})")["respawned"], Json::array({"db", "web"}));
}

TEST_F(ServiceRpc, StatusFollowsTheNewestRunAndTheRuntimeVerdict) {
  action("core", "a");
  action("core", "b");
  // Stored directly: the required service does not exist, which the status does not look at.
  ASSERT_TRUE(db_->services.upsert(*ServiceConfig::from_json(
      R"({"context_name":"core","service":{"name":"s","actions":["a","b"],"require_ready":true,
          "dependencies":{"requires":["db"],"after":["net"]}}})")));
  EXPECT_EQ(
      ok("service.status", R"(["s"])"),
      Json::parse(
          R"({"current_run_id":null,"health_reason":null,"name":"s","pid":0,"restarts":0,"state":"inactive"})"));

  const Json started = ok("service.start", R"(["s"])");
  const auto run_id = started["run_id"].get<std::uint32_t>();
  // The ids follow the order of the actions, so ids[1] belongs to "b" and is the higher one, which
  // decides ties in the table below.
  const auto ids = *db_->runs.job_ids(run_id);
  ASSERT_EQ(ids.size(), 2u);
  struct Case {
    JobStatus a, b;
    std::uint64_t fa, fb;
    const char* state;
  } cases[] = {
      {JobStatus::Pending, JobStatus::Pending, 0, 0, "inactive"},
      {JobStatus::Succeeded, JobStatus::Cancelled, 7, 7, "exited"},  // equal times: the higher id
      {JobStatus::Cancelled, JobStatus::Succeeded, 7, 7, "success"},
      {JobStatus::Failed, JobStatus::Succeeded, 9, 7, "failed"},
  };
  // The job that finished last gives the state. In the last row "a" failed at 9 and "b" succeeded
  // at 7, so the state is "failed"; at 7 and 7 the higher id decides, so "b" does.
  for (const auto& c : cases) {
    // Attempt 3 means two restarts after the first try. In the pending row the same attempt is
    // stored, but nothing has finished and the count stays 0.
    set_phase(ids[0], c.a, c.fa, 3);
    set_phase(ids[1], c.b, c.fb);
    const Json status = ok("service.status", R"(["s"])");
    EXPECT_EQ(status["state"], c.state);
    EXPECT_EQ(status["restarts"], c.fa ? 2 : 0);
    EXPECT_EQ(status["current_run_id"], run_id);
  }

  // ids[0] is still failed from the last row, so the "running" below shows that a running job
  // outranks a finished one.
  set_phase(ids[1], JobStatus::Running);
  ASSERT_TRUE(db_->jobs.update(ids[1], [](Job& j) {
    j.pid = 4242;
    return true;
  }));
  EXPECT_EQ(ok("service.is_running", R"(["s"])")["running"], true);
  auto state = [&]() { return ok("service.status", R"(["s"])"); };
  EXPECT_EQ(state()["state"], "running");  // no runtime entry yet
  EXPECT_EQ(state()["pid"], 4242);
  // The service sets require_ready, so a running job reads as "starting" while its runtime entry
  // is not ready.
  app_.service_states->update({"core", "s"}, [](auto& s) { s.ready = false; });
  EXPECT_EQ(state()["state"], "starting");
  app_.service_states->update({"core", "s"}, [](auto& s) { s.ready = true; });
  EXPECT_EQ(state()["state"], "running");
  // ready is still true and the job still runs, yet the health verdict decides the state.
  app_.service_states->update({"core", "s"},
                              [](auto& s) { s.health = supervisor::SocketMissing{"api.sock"}; });
  EXPECT_EQ(state()["health_reason"], "declared socket missing on disk: api.sock");
  EXPECT_EQ(state()["state"], "failed");

  const Json full = ok("service.status_full", R"(["s"])");
  EXPECT_EQ(full["actions"], 2);
  EXPECT_FALSE(full.contains("current_run_id"));
  EXPECT_EQ(full["dependencies"], Json::parse(R"([{"dep_type":"requires","name":"db","satisfied":true},
                                                  {"dep_type":"after","name":"net","satisfied":true}])"));
  // The children list every unarchived job; a pid that names no live process has no memory.
  EXPECT_EQ(ok("service.children", R"(["s"])")["children"].size(), 2u);
}

// Calls the override without a store. A failed verdict replaces even "inactive" and supplies the
// reason; no entry, or an entry without a verdict, leaves the word as it was.
TEST(ServiceHealth, OverridesTheJobWord) {
  using supervisor::ServiceRuntimeState;
  ServiceRuntimeState probe;
  probe.health = supervisor::ProbeFailed{3, "timed out"};
  auto [word, reason] = apply_service_health("inactive", false, probe);
  EXPECT_EQ(word, "failed");
  EXPECT_EQ(reason, "probe failed 3 times: timed out");
  EXPECT_EQ(apply_service_health("running", true, std::nullopt).first, "running");
  EXPECT_EQ(apply_service_health("success", true, ServiceRuntimeState{}).first, "success");
}

}  // namespace
}  // namespace zelk::rpc
