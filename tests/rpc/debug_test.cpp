#include "rpc/debug.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"

namespace zelk::rpc {
namespace {

using testing::RpcTest;

struct DebugRpc : RpcTest {
  std::string output(std::string_view method, std::string_view params = "null") {
    auto value = result(method, params);
    EXPECT_EQ(value.size(), 1u);
    return value["output"].get<std::string>();
  }
  void save_job(std::string context, std::optional<std::string> service, JobStatus phase,
                std::optional<std::uint32_t> pid = std::nullopt, bool archived = false) {
    Job job;
    job.context_name = std::move(context);
    job.action = service.value_or("");
    job.service_id = std::move(service);
    job.phase = phase;
    job.pid = pid;
    job.archived = archived;
    job.created_at = ++clock_;
    ASSERT_TRUE(app_.db->jobs.save(job));
  }
  std::uint64_t clock_ = 1000;
};

TEST_F(DebugRpc, StateListsServicesAndJobCounters) {
  EXPECT_EQ(output("debug.state"),
            fmt::format("db_path: {}\nservices: 0\njobs: total=0 running=0 pending=0 succeeded=0 failed=0\n",
                        app_.db->path));
  ServiceConfig config;
  config.context_name = "core";
  config.service.name = "web";
  config.service.actions = {"build", "serve"};
  ASSERT_TRUE(app_.db->services.upsert(config));
  save_job("core", "web", JobStatus::Running);
  save_job("core", std::nullopt, JobStatus::Cancelled);
  save_job("core", std::nullopt, JobStatus::Waiting);
  EXPECT_EQ(output("debug.state"), fmt::format("db_path: {}\nservices: 1\n  web [core] actions=2\n"
                                               "jobs: total=3 running=1 pending=0 succeeded=0 failed=0\n",
                                               app_.db->path));
}

TEST_F(DebugRpc, ProcessTreeShowsTheNewestUnarchivedJobs) {
  EXPECT_EQ(output("debug.process_tree"), "(no jobs found)");
  save_job("core", "web", JobStatus::Running, 4242);
  save_job("ops", "db", JobStatus::Failed);
  save_job("core", "web", JobStatus::Succeeded, std::nullopt, true);
  const std::string both =
      "job:2 [ops] phase=failed pid=0 action=db\njob:1 [core] phase=running pid=4242 action=web\n";
  EXPECT_EQ(output("debug.process_tree"), both);
  EXPECT_EQ(output("debug.process_tree", R"({"name":""})"), both);
  EXPECT_EQ(output("debug.process_tree", R"({"name":5})"), both);
  EXPECT_EQ(output("debug.process_tree", R"(["web"])"), "job:1 [core] phase=running pid=4242 action=web\n");
  EXPECT_EQ(output("debug.process_tree", R"({"name":"nothing"})"), "(no jobs found)");

  for (int k = 0; k < 100; ++k) save_job("core", std::nullopt, JobStatus::Pending);
  const auto many = output("debug.process_tree");
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 100);
  EXPECT_TRUE(many.starts_with("job:103 [core] phase=pending pid=0 action=\n")) << many.substr(0, 80);
  EXPECT_EQ(many.find("job:2 "), std::string::npos);
}

}  // namespace
}  // namespace zelk::rpc
