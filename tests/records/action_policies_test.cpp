#include "records/action_policies.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace zelk {
namespace {

template <class T>
std::string value_error(const char* text) {
  auto r = T::from_value(*json::parse_value(text));
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string text_error(const char* text) {
  auto r = T::from_json(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(RetryPolicy, DefaultsAndBothWritingOrders) {
  auto policy = RetryPolicy::from_value({{"max_attempts", 3}});
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->delay_ms, 1000u);
  EXPECT_EQ(policy->max_delay_ms, std::nullopt);
  EXPECT_EQ(
      policy->to_json(),
      R"({"max_attempts":3,"delay_ms":1000,"backoff":false,"stability_period_ms":30000,"start_timeout_ms":30000})");
  policy->max_delay_ms = 60000;
  EXPECT_EQ(
      json::dump(policy->serialize_value()),
      R"({"backoff":false,"delay_ms":1000,"max_attempts":3,"max_delay_ms":60000,"stability_period_ms":30000,"start_timeout_ms":30000})");
  EXPECT_EQ(
      policy->to_json(),
      R"({"max_attempts":3,"delay_ms":1000,"backoff":false,"max_delay_ms":60000,"stability_period_ms":30000,"start_timeout_ms":30000})");
}

TEST(RetryPolicy, ReadingErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"{}", "missing field `max_attempts`"},
      {R"({"max_attempts":null})", "invalid type: null, expected u32"},
      {R"({"max_attempts":4294967295})", "ok"},
      {R"({"max_attempts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_attempts":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"max_attempts":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"max_attempts":1,"max_delay_ms":null})", "ok"},
      {R"({"Max_Attempts":1})", "missing field `max_attempts`"},
      {"[]", "invalid length 0, expected struct RetryPolicy with 6 elements"},
      {"[1]", "invalid length 3, expected struct RetryPolicy with 6 elements"},
      {"[1,2,true]", "invalid length 3, expected struct RetryPolicy with 6 elements"},
      {"[3,500,true,null]", "ok"},
      {"[1,2,true,null,5,6,7]", "invalid length 7, expected fewer elements in array"},
      {R"(["x",2,true,null,5,6,7])", "invalid type: string \"x\", expected u32"},
      {"7", "invalid type: integer `7`, expected struct RetryPolicy"},
      {R"({"max_attempts":1,"backoff":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<RetryPolicy>(c.input), c.error) << c.input;
  auto arr = RetryPolicy::from_value(*json::parse_value("[3,500,true,null]"));
  EXPECT_EQ(arr->delay_ms, 500u);
  EXPECT_TRUE(arr->backoff);
  EXPECT_EQ(arr->start_timeout_ms, 30000u);
}

TEST(RetryPolicy, TextFormErrorsCarryTheirPosition) {
  EXPECT_EQ(text_error<RetryPolicy>(R"({"max_attempts":1,"max_attempts":2})"),
            "duplicate field `max_attempts` at line 1 column 34");
  EXPECT_EQ(text_error<RetryPolicy>("[1,2,true,null,5,6,7]"), "trailing characters at line 1 column 20");
  EXPECT_EQ(text_error<RetryPolicy>("{\"max_attempts\":1}\n"), "ok");
  EXPECT_EQ(text_error<RetryPolicy>("{\"max_attempts\":1}x"), "trailing characters at line 1 column 19");
  EXPECT_EQ(text_error<RetryPolicy>("{\n}"), "missing field `max_attempts` at line 2 column 1");
  auto syntax = RetryPolicy::from_json("{");
  EXPECT_TRUE(syntax.error().is_syntax());
  EXPECT_FALSE(RetryPolicy::from_json("{}").error().is_syntax());
}

TEST(HealthCheck, ObjectDefaultsAndStrictArray) {
  auto empty = HealthCheck::from_value(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json(),
            R"({"action":"","tcp_port":0,"http_url":"","openrpc_socket":"","openrpc_http_url":""})");
  auto with_policy = HealthCheck::from_json(R"({"health_check_policy":{}})");
  EXPECT_EQ(
      with_policy->to_json(),
      R"({"action":"","tcp_port":0,"http_url":"","openrpc_socket":"","openrpc_http_url":"","health_check_policy":{"interval_ms":10000,"timeout_ms":5000,"retries":3,"start_period_ms":0}})");
  EXPECT_EQ(value_error<HealthCheck>(R"(["a",80,"","",""])"),
            "invalid length 5, expected struct HealthCheck with 6 elements");
  EXPECT_EQ(value_error<HealthCheck>("[]"), "invalid length 5, expected struct HealthCheck with 6 elements");
  auto six = HealthCheck::from_value(*json::parse_value(R"(["a",80,"","","",null])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->action, "a");
  EXPECT_EQ(six->tcp_port, 80);
  EXPECT_EQ(value_error<HealthCheck>(R"({"tcp_port":65535})"), "ok");
  EXPECT_EQ(value_error<HealthCheck>(R"({"tcp_port":65536})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(value_error<HealthCheckPolicy>("[]"), "ok");
}

TEST(SchedulePolicy, InstancesAreOptionalButFirstInArrays) {
  auto empty = SchedulePolicy::from_value(Json::object());
  EXPECT_EQ(empty->to_json(), R"({"cron":"","interval_ms":0,"start_time":0,"end_time":0})");
  auto two = SchedulePolicy::from_value({{"nr_of_instances", 2}});
  EXPECT_EQ(two->to_json(), R"({"nr_of_instances":2,"cron":"","interval_ms":0,"start_time":0,"end_time":0})");
  EXPECT_EQ(value_error<SchedulePolicy>("[null]"), "ok");
  EXPECT_EQ(value_error<SchedulePolicy>("[]"),
            "invalid length 0, expected struct SchedulePolicy with 5 elements");
  EXPECT_EQ(value_error<SchedulePolicy>(R"({"nr_of_instances":256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value_error<SchedulePolicy>(R"({"interval_ms":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(value_error<SchedulePolicy>(R"({"cron":null})"), "invalid type: null, expected a string");
}

TEST(AiConfig, TemperatureTakesAnyNumber) {
  auto empty = AiConfig::from_value(Json::object());
  EXPECT_EQ(empty->to_json(), R"({"model":"","temperature":0.0,"max_tokens":0})");
  auto one = AiConfig::from_value({{"temperature", 1}, {"system_prompt", "be brief"}});
  EXPECT_EQ(one->to_json(), R"({"model":"","system_prompt":"be brief","temperature":1.0,"max_tokens":0})");
  EXPECT_EQ(value_error<AiConfig>(R"({"temperature":null})"), "invalid type: null, expected f64");
  EXPECT_EQ(value_error<AiConfig>("[]"), "ok");
}

}  // namespace
}  // namespace zelk
