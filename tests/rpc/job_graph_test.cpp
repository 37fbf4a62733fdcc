#include "base/clock.hpp"
#include "logs/batcher.hpp"
#include "rpc/handlers.hpp"

namespace zelk::rpc::testing {
namespace {

using JobGraphRpc = HandlerTest;

ActionDep dep(std::string action, ActionDepType type = ActionDepType::After) {
  ActionDep d;
  d.action = std::move(action);
  d.dep_type = type;
  return d;
}

// Jobs 1 (succeeded), 2 (running) and 3, which depends on both, on an action, on an id too large
// and on a job that does not exist; and 4, whose action is empty, depending on 3.
class SmallRun : public JobGraphRpc {
 protected:
  void SetUp() override {
    JobGraphRpc::SetUp();
    save(make_job("build", JobStatus::Succeeded, 1000));
    save(make_job("serve", JobStatus::Running, 2000));
    Job test = make_job("test", JobStatus::Waiting, 3000);
    test.spec.depends_on = {
        dep("1"), dep("+2", ActionDepType::Requires), dep("build"), dep("4294967296"), dep("99"), dep("-1")};
    save(test);
    Job anonymous = make_job("", JobStatus::Pending, 4000);
    anonymous.spec.depends_on = {dep("3")};
    save(anonymous);
  }
};

TEST_F(SmallRun, GraphShowsTheNewestJobsAndTheirJobLinks) {
  EXPECT_EQ(
      ok("job.graph"),
      R"({"edges":[{"dep_type":"After","from_id":3,"to_id":4},{"dep_type":"After","from_id":1,"to_id":3},)"
      R"({"dep_type":"Requires","from_id":2,"to_id":3},{"dep_type":"After","from_id":99,"to_id":3}],)"
      R"("nodes":[{"id":4,"phase":"pending"},{"id":3,"name":"test","phase":"waiting"},)"
      R"({"id":2,"name":"serve","phase":"running"},{"id":1,"name":"build","phase":"succeeded"}]})");
}

TEST_F(SmallRun, GraphForShowsDirectDependenciesThatExist) {
  const char* expected =
      R"({"edges":[{"dep_type":"After","from_id":1,"to_id":3},{"dep_type":"Requires","from_id":2,"to_id":3}],)"
      R"("nodes":[{"id":3,"name":"test","phase":"waiting"},{"id":1,"name":"build","phase":"succeeded"},)"
      R"({"id":2,"name":"serve","phase":"running"}]})";
  EXPECT_EQ(ok("job.graph_for", "[3]"), expected);
  EXPECT_EQ(ok("job.graph_for", "[3,0]"), expected);  // depth is not read
  EXPECT_EQ(ok("job.graph_for", "[4]"),
            R"({"edges":[{"dep_type":"After","from_id":3,"to_id":4}],)"
            R"("nodes":[{"id":4,"name":"","phase":"pending"},{"id":3,"name":"test","phase":"waiting"}]})");
  EXPECT_EQ(fails("job.graph_for", "[7]"), "-32100 job 7 not found");
}

TEST_F(SmallRun, WhyWaitingNamesTheUnfinishedDependencies) {
  EXPECT_EQ(ok("job.why_waiting", "[3]"), R"([{"dep_type":"Requires","from_id":2,"to_id":3}])");
  EXPECT_EQ(ok("job.why_waiting", "[4]"), R"([{"dep_type":"After","from_id":3,"to_id":4}])");
  EXPECT_EQ(ok("job.why_waiting", "[1]"), "[]");
  EXPECT_EQ(fails("job.why_waiting", R"({"id":"x"})"), "-32602 invalid job id");
}

TEST_F(JobGraphRpc, GraphHoldsTheNewest100Jobs) {
  for (std::uint64_t t = 1; t <= 120; ++t) save(make_job("j", JobStatus::Pending, t));
  const Json graph = value("job.graph");
  ASSERT_EQ(graph["nodes"].size(), 100u);
  EXPECT_EQ(graph["nodes"][0]["id"], 120);
  EXPECT_EQ(graph["nodes"][99]["id"], 21);
}

class JobLogs : public JobGraphRpc {
 protected:
  // A line of the job's output as the executor writes it, `age` seconds ago.
  std::uint32_t write(std::uint32_t job_id, std::string content, std::uint32_t age, bool stderr_line = false,
                      std::vector<std::string> tags = {}) {
    logs::LogBatchEntry record;
    record.src = "job";
    record.job_id = job_id;
    record.content = std::move(content);
    record.epoch = static_cast<std::uint32_t>(now_s()) - age;
    record.error = stderr_line;
    record.tags = std::move(tags);
    record.tags.push_back(stderr_line ? "stream:stderr" : "stream:stdout");
    const auto epoch = record.epoch;
    app_.log_batcher->push(std::move(record));
    return epoch;
  }
  // The lines of a reply's groups, one text per group.
  static std::vector<std::string> groups(const Json& archive) {
    std::vector<std::string> out;
    for (const auto& g : archive["attempts"]) {
      std::string text = std::to_string(g["attempt"].get<std::uint32_t>()) + ":";
      for (const auto& l : g["lines"]) text += " " + l["line"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(JobLogs, LogsAnswerTheNewestLinesOfTheJob) {
  Job other = make_job("other", JobStatus::Running);
  save(make_job("x", JobStatus::Running));
  save(other);
  for (std::uint32_t k = 0; k < 150; ++k) write(1, "out " + std::to_string(k), 300 - k);
  write(1, "oops", 100, true, {"attempt:2"});
  const auto epoch = write(2, "not mine", 50);

  const Json last = value("job.logs", R"({"id":1,"lines":2})");
  ASSERT_EQ(last["value"].size(), 2u);
  const Json newest = last["value"][0];
  EXPECT_EQ(newest["line"], "oops");
  EXPECT_EQ(newest["stream"], "stderr");
  EXPECT_EQ(newest["timestamp_ms"].get<std::uint64_t>() % 1000, 0u);
  EXPECT_EQ(last["value"][1]["line"], "out 149");
  EXPECT_EQ(last["value"][1]["stream"], "stdout");

  for (const char* params : {"[1]", R"({"id":1,"lines":"5"})", R"({"id":1,"lines":-1})"})
    EXPECT_EQ(value("job.logs", params)["value"].size(), 100u) << params;
  EXPECT_EQ(value("job.logs", R"({"id":1,"lines":0})")["value"].size(), 151u);
  EXPECT_EQ(value("job.logs", R"({"id":1,"lines":4294967298})")["value"].size(), 2u);  // the low 32 bits
  // The attempt is not read: every attempt's lines.
  EXPECT_EQ(ok("job.logs_attempt", "[1,2,3]"), ok("job.logs", "[1,3]"));
  EXPECT_EQ(ok("job.logs", "[2]"), R"({"value":[{"line":"not mine","stream":"stdout","timestamp_ms":)" +
                                       std::to_string(std::uint64_t{epoch} * 1000) + "}]}");
  save(make_job("silent", JobStatus::Pending));
  EXPECT_EQ(ok("job.logs", "[3]"), R"({"value":[]})");
  EXPECT_EQ(fails("job.logs", "[9]"), "-32100 job 9 not found");
}

TEST_F(JobLogs, ArchiveGroupsLinesByAttempt) {
  // 1: one attempt, a tagged line all the same; 2: three attempts, no tags; 3: three attempts, every
  // line tagged 2 or 3; 4: the first attempt's lines untagged among tagged ones; 5: no lines.
  const std::uint32_t attempts[] = {1, 3, 3, 3, 3};
  for (auto a : attempts) {
    Job j = make_job("x", JobStatus::Failed);
    j.attempt = a;
    save(j);
  }
  write(1, "a", 20);
  write(1, "b", 10, false, {"attempt:2"});
  write(2, "a", 20);
  write(2, "b", 10, true);
  write(3, "a", 30, false, {"attempt:2"});
  write(3, "b", 20, false, {"attempt:3"});
  write(3, "c", 10, false, {"attempt:x", "attempt:2"});
  write(4, "first0", 40);
  write(4, "first1", 30);
  write(4, "second", 20, false, {"attempt:2"});
  write(4, "third", 10, false, {"attempt:3", "attempt:+bad"});

  EXPECT_EQ(groups(value("job.log_archive", "[1]")), std::vector<std::string>{"1: b a"});
  EXPECT_EQ(groups(value("job.log_archive", "[2]")), std::vector<std::string>{"1: b a"});
  EXPECT_EQ(groups(value("job.log_archive", "[3]")), (std::vector<std::string>{"2: c a", "3: b"}));
  EXPECT_EQ(groups(value("job.log_archive", "[4]")),
            (std::vector<std::string>{"1: first1 first0", "2: second", "3: third"}));
  EXPECT_EQ(ok("job.log_archive", "[5]"), R"({"attempts":[{"attempt":1,"lines":[]}],"job_id":5})");
  const Json stderr_line = value("job.log_archive", "[2]")["attempts"][0]["lines"][0];
  EXPECT_EQ(stderr_line["stream"], "stderr");
  EXPECT_EQ(fails("job.log_archive", "[6]"), "-32100 job 6 not found");
}

}  // namespace
}  // namespace zelk::rpc::testing
