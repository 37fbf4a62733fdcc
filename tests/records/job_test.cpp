#include "records/job.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "read_result.hpp"
#include "records/job_results.hpp"

namespace zelk {
namespace {

using testing::value_result;

TEST(Job, DefaultRecordWritesFourteenMembers) {
  Job job;
  const auto value = job.serialize_value();
  EXPECT_EQ(value.size(), 14u);
  EXPECT_EQ(value["context_name"], "core");
  EXPECT_EQ(value["phase"], "pending");
  EXPECT_EQ(value["spec"]["stop_signal"], "SIGTERM");
  job.cpu_percent = 0.1f;
  job.pid = 42;
  job.tags = {"t"};
  const auto text = json::dump(job.serialize_value());
  EXPECT_NE(text.find(R"("cpu_percent":0.10000000149011612)"), std::string::npos);
  EXPECT_NE(text.find(R"("pid":42)"), std::string::npos);
  job.cpu_percent = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(job.serialize_value()["cpu_percent"].is_null());
}

TEST(JobSummary, FollowsTheJob) {
  Job job;
  job.id = 3;
  job.action = "web";
  job.phase = JobStatus::Running;
  job.started_at = 1234;
  job.exit_code = 0;
  auto running = JobSummary::from_job(job);
  EXPECT_EQ(running.name, "web");
  EXPECT_EQ(running.started_at_ms, 1234u);
  EXPECT_EQ(running.finished_at_ms, std::nullopt);
  EXPECT_EQ(running.exit_code, std::nullopt);
  EXPECT_EQ(json::dump(running.serialize_value()),
            R"({"attempt":0,"context_name":"core","created_at_ms":0,"id":3,"is_process":false,"name":"web",)"
            R"("phase":"running","started_at_ms":1234})");
  job.phase = JobStatus::Failed;
  job.exit_code = 2;
  EXPECT_EQ(JobSummary::from_job(job).exit_code, 2);
  job.phase = JobStatus::Retrying;
  EXPECT_EQ(JobSummary::from_job(job).exit_code, std::nullopt);
  job.action.clear();
  EXPECT_EQ(JobSummary::from_job(job).name, std::nullopt);
}

TEST(JobFilter, DefaultsAndReadingErrors) {
  auto empty = JobFilter::from_value(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->limit, 100u);
  EXPECT_FALSE(empty->context_name || empty->phase || empty->include_archived);
  auto arr = JobFilter::from_value(*json::parse_value("[null,null,null,null,null,null,null,null,null,5]"));
  EXPECT_EQ(arr->limit, 5u);
  auto on_empty_context = JobFilter::from_value(*json::parse_value(R"({"context_name":"","Limit":5})"));
  EXPECT_EQ(on_empty_context->context_name, "");
  EXPECT_EQ(on_empty_context->limit, 100u);
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"[null,null,null,null,null,null,null,null,null]", "ok"},
      {"[null,null,null,null,null,null,null,null]",
       "invalid length 8, expected struct JobFilter with 13 elements"},
      {"[null,null,null,null,null,null,null,null,null,1,0,false,false,1]",
       "invalid length 14, expected fewer elements in array"},
      {R"({"phase":null,"run_id":null,"limit":0})", "ok"},
      {R"({"limit":null})", "invalid type: null, expected u32"},
      {R"({"offset":null})", "invalid type: null, expected u64"},
      {R"({"archived_only":null})", "invalid type: null, expected a boolean"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"created_after_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"phase":"done"})",
       "unknown variant `done`, expected one of `pending`, `waiting`, `running`, `succeeded`, `failed`, "
       "`cancelled`, `retrying`"},
      {R"("x")", "invalid type: string \"x\", expected struct JobFilter"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<JobFilter>(c.input), c.error) << c.input;
}

TEST(JobResults, WrittenInKeyOrder) {
  JobListResult list;
  list.jobs.push_back(JobSummary::from_job(Job{}));
  list.total = 7;
  EXPECT_EQ(json::dump(list.serialize_value()),
            R"({"jobs":[{"attempt":0,"context_name":"core","created_at_ms":0,"id":0,"is_process":false,)"
            R"("phase":"pending"}],"total":7})");
  JobStats stats;
  stats.total = 2;
  stats.failed = 1;
  EXPECT_EQ(
      json::dump(stats.serialize_value()),
      R"({"cancelled":0,"failed":1,"pending":0,"retrying":0,"running":0,"succeeded":0,"total":2,"waiting":0})");
  JobGraph graph;
  graph.nodes.push_back({});
  graph.edges.push_back({});
  graph.edges[0].from_id = 1;
  graph.edges[0].to_id = 2;
  graph.edges[0].dep_type = capitalised_name(ActionDepType::After);
  EXPECT_EQ(json::dump(graph.serialize_value()),
            R"({"edges":[{"dep_type":"After","from_id":1,"to_id":2}],"nodes":[{"id":0,"phase":"pending"}]})");
  EXPECT_EQ(json::dump(edges_to_value(graph.edges)), R"([{"dep_type":"After","from_id":1,"to_id":2}])");
  JobLogArchive archive;
  archive.job_id = 4;
  archive.attempts.push_back({});
  archive.attempts[0].attempt = 1;
  archive.attempts[0].lines.push_back({});
  archive.attempts[0].lines[0].stream = JobLogStream::Stderr;
  archive.attempts[0].lines[0].line = "boom";
  EXPECT_EQ(
      json::dump(archive.serialize_value()),
      R"({"attempts":[{"attempt":1,"lines":[{"line":"boom","stream":"stderr","timestamp_ms":0}]}],"job_id":4})");
}

TEST(TagList, TextForm) {
  EXPECT_EQ(tags_to_json({}), "[]");
  EXPECT_EQ(tags_to_json({"a b", "\"q\""}), R"(["a b","\"q\""])");
  EXPECT_EQ(tags_from_json("[]")->size(), 0u);
  EXPECT_EQ(*tags_from_json(R"(  ["x"]  )"), std::vector<std::string>{"x"});
  EXPECT_EQ(tags_from_json(R"(["x"]a)").error().text(), "trailing characters at line 1 column 6");
  EXPECT_EQ(tags_from_json("[1]").error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(tags_from_json(R"("x")").error().message, "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace zelk
