#include "records/action_spec.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "read_result.hpp"

namespace zelk {
namespace {

using testing::text_result;
using testing::value_result;

constexpr const char* kMinimalText =
    R"({"name":"a","script":"s","interpreter":"bash","timeout_ms":0,"stop_signal":"SIGTERM",)"
    R"("stop_timeout_ms":10000,"log_level_max":5,"tty":false,"is_process":false})";

TEST(ActionSpec, MinimalObjectTakesEveryDefaultAndWritesNineMembers) {
  auto spec = ActionSpec::from_value({{"name", "a"}, {"script", "s"}});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->interpreter, Interpreter::Bash);
  EXPECT_EQ(spec->stop_signal, default_stop_signal());
  EXPECT_EQ(spec->to_json(), kMinimalText);
  EXPECT_EQ(json::dump(spec->serialize_value()),
            R"({"interpreter":"bash","is_process":false,"log_level_max":5,"name":"a","script":"s",)"
            R"("stop_signal":"SIGTERM","stop_timeout_ms":10000,"timeout_ms":0,"tty":false})");
  ActionSpec blank;
  blank.name = "a";
  blank.script = "s";
  EXPECT_EQ(blank.to_json(), kMinimalText);
}

TEST(ActionSpec, PresentEmptyOptionalsAreWrittenAndEmptyListsAreNot) {
  auto spec = ActionSpec::from_value(*json::parse_value(
      R"({"name":"a","script":"s","dir":"","description":null,"input_schema":"","env":{},"tags":[],)"
      R"("depends_on":[],"kill_other":{}})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->dir, "");
  EXPECT_EQ(spec->description, std::nullopt);
  const auto text = spec->to_json();
  EXPECT_NE(text.find(R"("dir":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("input_schema":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("kill_other":{"action":""})"), std::string::npos);
  for (const char* left_out : {"description", "env", "tags", "depends_on"})
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
}

TEST(ActionSpec, EnvComesOutOfResultsInKeyOrderAndRoundTrips) {
  auto spec = ActionSpec::from_value(*json::parse_value(
      R"({"name":"a","script":"s","env":{"B":"2","A":"1"},"depends_on":[["x","after"]],)"
      R"("kill_other":{"port":[80],"process_filters":["p"]},"retry_policy":{"max_attempts":2},)"
      R"("health_checks":[{}],"schedule_policy":{"cron":"* * * * * *"},"ai_config":{"model":"m"}})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(json::dump(spec->serialize_value()["env"]), R"({"A":"1","B":"2"})");
  ASSERT_EQ(spec->depends_on.size(), 1u);
  EXPECT_EQ(spec->depends_on[0].dep_type, ActionDepType::After);
  auto back = ActionSpec::from_json(spec->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), spec->to_json());
  EXPECT_EQ(json::dump(back->serialize_value()), json::dump(spec->serialize_value()));
}

TEST(ActionSpec, ReadingErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"{}", "missing field `name`"},
      {R"({"name":"a"})", "missing field `script`"},
      {R"({"Name":"a","script":"s"})", "missing field `name`"},
      {R"({"name":"a","script":"s","env":null})", "invalid type: null, expected a map"},
      {R"({"name":"a","script":"s","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","script":"s","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","script":"s","env":{"A":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","script":"s","depends_on":[{"action":"x"}]})", "missing field `dep_type`"},
      {R"({"name":"a","script":"s","depends_on":[["x"]]})",
       "invalid length 1, expected struct ActionDep with 2 elements"},
      {R"({"name":"a","script":"s","depends_on":["x"]})",
       "invalid type: string \"x\", expected struct ActionDep"},
      {R"({"name":"a","script":"s","kill_other":5})", "invalid type: integer `5`, expected struct KillOther"},
      {R"({"name":"a","script":"s","kill_other":{"port":[65536]}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","script":"s","log_level_max":256})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","script":"s","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","script":"s","tty":null})", "invalid type: null, expected a boolean"},
      {R"("a")", "invalid type: string \"a\", expected struct ActionSpec"},
      {"[]", "invalid length 0, expected struct ActionSpec with 20 elements"},
      {R"(["a","s"])", "invalid length 3, expected struct ActionSpec with 20 elements"},
      {R"(["a","s","bash",null,{},0,[],[],null,"SIGTERM",1,null,[],null,null,5,false,false])",
       "invalid length 18, expected struct ActionSpec with 20 elements"},
      {R"(["a","s","bash",null,{},0,[],[],null,"SIGTERM",1,null,[],null,null,5,false,false,null])", "ok"},
      {R"(["a","s","bash",null,{},0,[],[],null,"SIGTERM",1,null,[],null,null,5,false,false,null,null,1])",
       "invalid length 21, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<ActionSpec>(c.input), c.error) << c.input;
}

TEST(ActionSpec, TextFormErrorsCarryTheirPosition) {
  EXPECT_EQ(text_result<ActionSpec>(R"({"name":"a","name":"b","script":"s"})"),
            "duplicate field `name` at line 1 column 22");
  EXPECT_EQ(text_result<ActionSpec>(R"({"name":"a","script":"s","interpreter":3})"),
            "expected value at line 1 column 40");
  EXPECT_EQ(text_result<ActionSpec>(R"({"name":"a","script":"s"} x)"),
            "trailing characters at line 1 column 27");
}

TEST(ActionSpec, EnvMapReader) {
  auto env = env_map_from_value({{"PORT", "80"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("PORT"), "80");
  EXPECT_EQ(env_map_from_value(Json::array()).error().text(), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace zelk
