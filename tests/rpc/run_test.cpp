#include <gtest/gtest.h>

#include "rpc_fixture.hpp"

namespace zelk::rpc {
namespace {

using RunRpc = testing::StoreRpcTest;

TEST_F(RunRpc, IdParameter) {
  const Json created = ok("run.create", R"({"name":"r"})");
  ASSERT_EQ(created, Json::parse(R"({"id":1,"name":"r","status":"created"})"));
  for (const char* params : {R"({"id":1})", R"({"id":"1"})", R"({"id":"+1"})", "[1]"})
    EXPECT_EQ(ok("run.get", params)["id"], 1) << params;
  for (const char* params :
       {R"({"id":" 1"})", R"({"id":"-1"})", R"({"id":"1a"})", R"({"id":""})", R"({"id":4294967297})"})
    EXPECT_EQ(error("run.get", params), "-32602 invalid run id") << params;
  for (const char* params : {R"({"id":-1})", R"({"id":1.5})", R"({"id":true})", "{}"})
    EXPECT_EQ(error("run.get", params), "-32602 missing 'id' parameter") << params;
  for (const char* method : {"run.get", "run.update", "run.delete"})
    EXPECT_EQ(error(method, "[9]"), "-32000 run not found") << method;
}

TEST_F(RunRpc, CreateGetUpdateList) {
  EXPECT_EQ(ok("run.create", R"({"service_id":"web","dependencies":[3,"4",-1,5.5,6]})")["name"],
            "service_web");
  EXPECT_EQ(error("run.create", R"({"name":"","service_id":""})"),
            "-32602 missing 'name' parameter (required for ad-hoc runs)");
  const Json run = ok("run.get", "[1]");
  EXPECT_EQ(run["dependencies"], Json::array({3, 6}));
  EXPECT_EQ(run["service_id"], "web");
  EXPECT_EQ(run["jobs"], Json::array());

  ok("run.update", R"([1,"waiting_deps",null,5])");
  EXPECT_EQ(ok("run.get", "[1]")["status"], "waiting_deps");
  EXPECT_EQ(ok("run.list")["runs"][0]["status"], "waiting_deps");
  EXPECT_EQ(error("run.update", R"({"id":1,"status":"Running","started_at":9})"),
            "-32602 unknown status: Running");
  ok("run.update", R"({"id":1,"started_at":9})");
  const Json updated = ok("run.get", "[1]");
  EXPECT_EQ(updated["status"], "waiting_deps");
  EXPECT_EQ(updated["started_at"], 9);
  EXPECT_EQ(updated["finished_at"], 5);

  ok("run.create", R"({"name":"second","context":"dev"})");
  auto archived = **db_->runs.get(2);
  archived.archived = true;
  ASSERT_TRUE(db_->runs.update(archived));
  EXPECT_EQ(ok("run.list", R"({"archived_only":true,"include_archived":false})")["total"], 1);
  EXPECT_EQ(ok("run.list", R"({"include_archived":true,"limit":1})")["total"], 1);
  EXPECT_EQ(ok("run.list", R"({"include_archived":true})")["total"], 2);
  EXPECT_EQ(ok("run.list", R"(["dev"])")["total"], 0);
}

TEST_F(RunRpc, JobsOfARun) {
  action("core", "a");
  action("core", "b");
  EXPECT_EQ(error("run.create_with_jobs", R"({"name":"r"})"), "-32602 missing or empty 'actions' array");
  EXPECT_EQ(error("run.create_with_jobs", R"({"name":"r","actions":[1]})"),
            "-32602 actions array must contain action name strings");
  EXPECT_EQ(error("run.create_with_jobs", R"({"actions":["a"]})"),
            "-32602 missing 'name' parameter (required for ad-hoc runs)");
  const Json made = ok("run.create_with_jobs", R"({"name":"r","actions":["a",1,"b"]})");
  ASSERT_EQ(made["jobs"].size(), 2u);
  const auto id = made["id"].get<std::uint32_t>();
  EXPECT_EQ((**db_->runs.get(id)).status, RunStatus::Starting);
  auto first = **db_->jobs.get(made["jobs"][0].get<std::uint32_t>());
  EXPECT_EQ(first.action, "a");
  EXPECT_EQ(first.run_id, id);
  EXPECT_EQ(first.phase, JobStatus::Pending);
  EXPECT_EQ(ok("run.get_jobs", R"({"id":"+1"})")["job_ids"], made["jobs"]);

  // An action that is missing anywhere in the list leaves neither a run nor a job.
  EXPECT_EQ(error("run.create_with_jobs", R"({"name":"s","actions":["a","c"]})"),
            "-32602 action 'c' not found in context 'core'");
  EXPECT_FALSE(*db_->runs.get(id + 1));
  EXPECT_EQ(db_->jobs.stats()->total, 2u);
  ASSERT_EQ(ok("run.create", R"({"name":"s"})")["id"], id + 1);

  const auto job = made["jobs"][0].get<std::uint32_t>();
  EXPECT_EQ(ok("run.add_job",
               (R"({"id":)" + std::to_string(id + 1) + R"(,"job_id":)" + std::to_string(job) + "}").c_str()),
            Json::parse(R"({"ok":true})"));
  EXPECT_EQ(error("run.add_job", R"({"id":1,"job_id":"5"})"), "-32602 missing 'job_id' parameter");
  EXPECT_EQ(error("run.add_job", R"({"id":99,"job_id":1})").substr(0, 7), "-32603 ");
  EXPECT_EQ(ok("run.get_jobs", "[99]"), Json::parse(R"({"job_ids":[]})"));

  ok("run.delete", ("[" + std::to_string(id) + "]").c_str());
  EXPECT_FALSE(*db_->runs.get(id));
  EXPECT_FALSE(*db_->jobs.get(job));
}

}  // namespace
}  // namespace zelk::rpc
