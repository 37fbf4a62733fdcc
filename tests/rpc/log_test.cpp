#include "rpc/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "fixture.hpp"
#include "json/writer.hpp"

namespace zelk::rpc {
namespace {

using testing::RpcTest;

// The members that the parameters can change, in one line.
std::string describe(const LogFilter& f) {
  return fmt::format("src={} limit={} job_id={} job_ids={} error_only={}", f.src.value_or("-"), f.limit,
                     f.job_id ? std::to_string(*f.job_id) : "-",
                     f.job_ids ? fmt::format("{}", *f.job_ids) : "-", f.error_only);
}

TEST(LogFilterFromParams, ReadsTheFilterThenTheParametersOnTop) {
  const std::string plain = "src=- limit=1000 job_id=- job_ids=- error_only=false";
  struct Case {
    const char* params;
    std::string filter;
  } cases[] = {
      {"null", plain},
      {"{}", plain},
      {"[]", plain},
      {R"({"name":"web","lines":50})", "src=web* limit=50 job_id=- job_ids=- error_only=false"},
      {R"({"filter":{"src":"a","error_only":true},"name":"b"})",
       "src=a limit=1000 job_id=- job_ids=- error_only=true"},
      // An unreadable filter is the default one; the other members still apply.
      {R"({"filter":5,"name":"b"})", "src=b* limit=1000 job_id=- job_ids=- error_only=false"},
      {R"({"filter":{"limit":"x","error_only":true},"lines":3})",
       "src=- limit=3 job_id=- job_ids=- error_only=false"},
      {R"({"src":"direct","limit":7,"unknown":1})", "src=direct limit=7 job_id=- job_ids=- error_only=false"},
      {R"({"lines":-1})", plain},
      {R"({"lines":"10"})", plain},
      {R"({"lines":4294967297})", "src=- limit=1 job_id=- job_ids=- error_only=false"},
      {R"({"filter":{"job_id":3},"job_id":9})", "src=- limit=1000 job_id=3 job_ids=- error_only=false"},
      {R"({"job_id":9})", "src=- limit=1000 job_id=9 job_ids=- error_only=false"},
      {R"({"job_ids":[1,"2",-3,4]})", "src=- limit=1000 job_id=- job_ids=[1, 4] error_only=false"},
      {R"({"job_ids":[]})", plain},
      {R"({"job_ids":["x"]})", plain},
      {R"({"filter":{"job_ids":[5]},"job_ids":[6]})",
       "src=- limit=1000 job_id=- job_ids=[5] error_only=false"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(log_filter_from_params(*json::parse_value(c.params))), c.filter) << c.params;
}

struct LogRpc : RpcTest {
  std::vector<std::string> contents(const Json& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line["content"].get<std::string>());
    return out;
  }
};

TEST_F(LogRpc, WrittenRecordsAreQueriedNewestFirstInBothViews) {
  EXPECT_EQ(json::dump(result("logs.insert",
                              R"({"src":"web.front","content":"one","epoch":5,"error":true,"job_id":3})")),
            R"({"logid":0})");
  EXPECT_EQ(json::dump(result("logs.insert", R"(["web.front","two",null,2,false,["t"],6])")),
            R"({"logid":0})");
  EXPECT_EQ(json::dump(result("logs.insert_batch", R"({"entries":[
      {"src":"web.front","content":"three","epoch":7},
      {"content":"no source"},
      {"src":"","content":"empty source"},
      {"src":"db.main","content":"four","epoch":8}]})")),
            R"({"inserted":2})");

  // A name is a prefix of the stored source: "web" selects web.front and its job's web.front.3.
  EXPECT_EQ(json::dump(result("logs.tail", R"(["web",50])")),
            R"([{"content":"three","job_id":0,"src":"front","stream":"stdout","timestamp_ms":7000},)"
            R"({"content":"two","job_id":0,"src":"front","stream":"stdout","timestamp_ms":6000},)"
            R"({"content":"one","job_id":3,"src":"front","stream":"stderr","timestamp_ms":5000}])");
  EXPECT_EQ(json::dump(result("logs.get", R"({"name":"web","lines":1})")),
            R"([{"content":"three","epoch":7,"error":false,"job_id":0,"src":"front"}])");
  const auto errors = result("log.query", R"([{"error_only":true}])");
  EXPECT_EQ(contents(errors), std::vector<std::string>{"one"});
  EXPECT_EQ(errors, result("logs.get", R"({"error_only":true})"));
  EXPECT_EQ(contents(result("logs.filter", R"([{"job_id":3}])")), std::vector<std::string>{"one"});
  EXPECT_EQ(contents(result("logs.tail")), (std::vector<std::string>{"four", "three", "two", "one"}));
  EXPECT_EQ(json::dump(result("logs.count", R"({"name":"web"})")), R"({"count":3})");
  EXPECT_EQ(json::dump(result("log.count", R"([{"src":"db*"}])")), R"({"count":1})");
}

TEST_F(LogRpc, InsertRefusalsAndDefaults) {
  for (const char* params : {"{}", R"({"src":""})", R"({"src":5,"content":"x"})", R"(["",""])", "null"})
    EXPECT_EQ(failure("logs.insert", params), "-32602 missing 'src' parameter") << params;
  for (const char* params : {"{}", R"({"entries":{}})", R"({"entries":"[]"})"})
    EXPECT_EQ(failure("logs.insert_batch", params), "-32602 missing 'entries' array") << params;
  EXPECT_EQ(json::dump(result("logs.insert_batch", R"({"entries":[]})")), R"({"inserted":0})");

  const auto before = now_s();
  result("logs.insert", R"({"src":"now","content":"stamped"})");
  result("logs.insert", R"({"src":"bare","context_name":""})");
  result("logs.insert_batch",
         R"({"context_name":"","entries":[{"src":"batch"},{"src":"own","context_name":"ctx"}]})");
  const auto lines = result("logs.get", R"({"name":"core.now"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(lines[0]["epoch"].get<std::uint64_t>(), before);
  EXPECT_LE(lines[0]["epoch"].get<std::uint64_t>(), now_s());
  // An empty context name is kept, not replaced by "core": such records sit at the top level.
  EXPECT_EQ(json::dump(result("logs.sources_children", R"({"prefix":""})")),
            R"(["bare","batch","core","ctx"])");
  EXPECT_EQ(json::dump(result("logs.sources_children", R"(["core"])")), R"(["core.now"])");
}

TEST_F(LogRpc, SourcesAreKeptUntilARefreshIsAskedFor) {
  result("logs.insert", R"({"src":"first"})");
  result("logs.count");  // waits until the writer has the record on disk
  EXPECT_EQ(json::dump(result("logs.sources", R"({"force_refresh":true})")), R"(["core.first"])");
  result("logs.insert", R"({"src":"second"})");
  result("logs.count");
  EXPECT_EQ(json::dump(result("logs.sources")), R"(["core.first"])");
  EXPECT_EQ(json::dump(result("logs.sources", R"({"force_refresh":"true"})")), R"(["core.first"])");
  EXPECT_EQ(json::dump(result("logs.sources", R"({"force_refresh":true})")),
            R"(["core.first","core.second"])");
}

TEST_F(LogRpc, Deletions) {
  for (const char* params : {"{}", R"({"src":5})", "null"})
    EXPECT_EQ(failure("logs.delete_by_src", params), "-32602 missing 'src' parameter") << params;
  result("logs.insert_batch", R"({"entries":[{"src":"a","content":"x"},{"src":"b","content":"y"}]})");
  EXPECT_EQ(json::dump(result("logs.delete_by_src", R"(["core.a*"])")), R"({"deleted":1})");
  EXPECT_EQ(contents(result("logs.tail")), std::vector<std::string>{"y"});
  EXPECT_EQ(json::dump(result("logs.delete_by_src", R"({"src":"*"})")), R"({"deleted":1})");
  EXPECT_EQ(json::dump(result("logs.count")), R"({"count":0})");

  result("logs.insert", R"({"src":"c","content":"today"})");
  // A time in milliseconds lies beyond 32 bits: cutting it would pick an arbitrary day.
  const auto ms = std::to_string(now_ms());
  for (const std::string& params :
       {std::string(R"({"epoch":"100"})"), std::string(R"({"epoch":-1})"),
        std::string(R"({"epoch":4294967296})"), "[" + ms + "]", std::string("{}")})
    EXPECT_EQ(failure("logs.delete_older_than", params), "-32602 missing 'epoch' parameter") << params;
  EXPECT_EQ(json::dump(result("logs.count")), R"({"count":1})");
  // One day file with one line.
  EXPECT_EQ(json::dump(result("logs.delete_older_than", fmt::format(R"({{"epoch":{}}})", now_s()))),
            R"({"deleted":2})");
  EXPECT_EQ(json::dump(result("logs.count")), R"({"count":0})");
  EXPECT_EQ(json::dump(result("logs.delete_older_than", "[4294967295]")), R"({"deleted":0})");
}

}  // namespace
}  // namespace zelk::rpc
