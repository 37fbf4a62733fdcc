#include <gtest/gtest.h>

#include "rpc_fixture.hpp"

namespace zelk::rpc {
namespace {

using QuickServiceRpc = testing::StoreRpcTest;

TEST_F(QuickServiceRpc, SetGetListDelete) {
  ok("quick_service.set", R"({"name":"web","cmd":"serve --port 80"})");
  auto action = **db_->actions.get("core", "web_action");
  EXPECT_EQ(action.interpreter, Interpreter::Bash);
  EXPECT_EQ(action.stop_timeout_ms, 10000u);
  auto service = **db_->services.get("core", "web");
  EXPECT_EQ(service.service.actions, std::vector<std::string>{"web_action"});
  EXPECT_EQ(service.service.restart, RestartPolicy::OnFailure);
  EXPECT_EQ(ok("quick_service.get", R"({"name":"web"})"),
            Json::parse(R"({"action_name":"web_action","cmd":"serve --port 80","context":"core",
                            "depends_on":{"after":[],"conflicts":[],"requires":[],"wants":[]},"description":"",
                            "dir":"","env":{},"interpreter":"bash","name":"web","stop_signal":"SIGTERM",
                            "stop_timeout_ms":10000,"timeout_ms":0})"));

  // Unreadable settings fall back to their defaults.
  ok("quick_service.set",
     R"({"name":"api","cmd":"x","context":"dev","interpreter":"perl","env":{"A":"1","B":2},
                             "timeout_ms":-5,"dir":"/srv","interpreter2":1,"depends_on":{"after":["web"]}})");
  const Json api = ok("quick_service.get", R"({"name":"api","context":"dev"})");
  EXPECT_EQ(api["interpreter"], "bash");
  EXPECT_EQ(api["env"], Json::object());
  EXPECT_EQ(api["timeout_ms"], 0);
  EXPECT_EQ(api["dir"], "/srv");
  EXPECT_EQ(api["depends_on"]["after"], Json::array({"web"}));
  ok("quick_service.set", R"({"name":"py","cmd":"print 1","interpreter":"python3","env":{"A":"1"}})");
  EXPECT_EQ(ok("quick_service.get", R"({"name":"py"})")["env"], Json::parse(R"({"A":"1"})"));

  // An ordinary service is no quick service; one whose action went is left out of the list.
  ok("service.set",
     R"({"context_name":"core","service":{"name":"db","actions":["db_action","db_migrate"]}})");
  ASSERT_TRUE(db_->actions.remove("core", "py_action"));
  std::vector<std::string> listed;
  const Json all = ok("quick_service.list");
  for (const auto& info : all["value"]) listed.push_back(info["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"web", "api"}));
  EXPECT_EQ(ok("quick_service.list", R"({"context":"dev"})")["value"].size(), 1u);

  const char* errors[][3] = {
      {"quick_service.set", R"({"cmd":"x"})", "-32602 missing 'name' parameter"},
      {"quick_service.set", R"({"name":"x","cmd":5})", "-32602 missing 'cmd' parameter"},
      {"quick_service.get", R"({"name":"nope"})", "-32000 quick service 'nope' not found"},
      {"quick_service.get", R"({"name":"db"})", "-32000 'db' is not a quick service"},
      {"quick_service.get", R"({"name":"py"})", "-32000 action 'py_action' not found"},
      {"quick_service.delete", "{}", "-32602 missing 'name' parameter"},
      {"quick_service.delete", R"({"name":"nope"})", "-32000 quick service 'nope' not found"},
  };
  for (const auto& e : errors) EXPECT_EQ(error(e[0], e[1]), e[2]) << e[0] << " " << e[1];

  ok("quick_service.delete", R"({"name":"web"})");
  EXPECT_FALSE(*db_->actions.get("core", "web_action"));
  EXPECT_FALSE(*db_->services.get("core", "web"));
}

TEST_F(QuickServiceRpc, StartStopStatusAreTheServiceMethods) {
  ok("quick_service.set", R"({"name":"web","cmd":"serve"})");
  const Json started = ok("quick_service.start", R"({"name":"web"})");
  auto job = **db_->jobs.get(started["job_id"].get<std::uint32_t>());
  EXPECT_EQ(job.action, "web.web_action");
  EXPECT_EQ(job.script, "serve");
  EXPECT_EQ(ok("quick_service.status", R"({"name":"web"})")["state"], "inactive");
  EXPECT_EQ(ok("quick_service.stop", R"({"name":"web"})")["cancelled"], 1);
  EXPECT_EQ(ok("quick_service.status", R"({"name":"web"})")["state"], "exited");
}

using ScheduleRpc = testing::StoreRpcTest;

TEST_F(ScheduleRpc, ListAndStatusCountEveryScheduledJobOfTheAction) {
  auto scheduled = [&](const char* name, const char* policy) {
    ActionSpec spec;
    spec.name = name;
    spec.script = "true";
    if (policy) spec.schedule_policy = *SchedulePolicy::from_json(policy);
    ASSERT_TRUE(db_->actions.upsert("core", spec));
  };
  scheduled("tick", R"({"interval_ms":1000,"nr_of_instances":3})");
  scheduled("idle", R"({"cron":""})");
  scheduled("plain", nullptr);
  auto job = [&](const char* action, JobStatus phase, std::vector<std::string> tags, std::uint64_t at) {
    Job j;
    j.action = action;
    j.phase = phase;
    j.tags = std::move(tags);
    j.created_at = at;
    ASSERT_TRUE(db_->jobs.save(j));
  };
  job("tick", JobStatus::Pending, {"scheduled", "interval"}, 10);
  job("tick", JobStatus::Running, {"interval", "scheduled"}, 20);
  job("tick", JobStatus::Waiting, {"scheduled"}, 30);  // not active
  job("tick", JobStatus::Retrying, {"manual"}, 40);    // not scheduled
  // More than a page of newer jobs of other actions in the context.
  for (int i = 0; i < 120; ++i)
    job("other", JobStatus::Pending, {"scheduled"}, 100 + static_cast<std::uint64_t>(i));

  const Json list = ok("schedule.list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0],
            Json::parse(R"({"active_jobs":2,"context_name":"core","cron":"","end_time":0,"interval_ms":1000,
                                     "name":"tick","nr_of_instances":3,"start_time":0})"));
  EXPECT_EQ(ok("schedule.status", R"(["tick"])")["last_run_ms"], 30);
  const Json idle = ok("schedule.status", R"({"name":"idle"})");
  EXPECT_EQ(idle["nr_of_instances"], 1);
  EXPECT_EQ(idle["last_run_ms"], 0);
  EXPECT_EQ(ok("schedule.list", R"(["dev"])"), Json::array());

  EXPECT_EQ(error("schedule.status", "{}"), "-32602 missing 'name' parameter");
  EXPECT_EQ(error("schedule.status", R"(["plain"])"), "-32602 action 'plain' has no schedule policy");
  EXPECT_EQ(error("schedule.status", R"(["tick","dev"])"), "-32000 action 'tick' not found in context 'dev'");
}

}  // namespace
}  // namespace zelk::rpc
