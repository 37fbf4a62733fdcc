#include "rpc/params.hpp"

#include <gtest/gtest.h>

#include "json/node.hpp"
#include "records/action_policies.hpp"

namespace zelk::rpc {
namespace {

std::string id_of(const char* params) {
  const Json value = *json::parse_value(params);
  auto id = Params(value).id("id", "invalid job id");
  return id ? std::to_string(*id) : id.error().message;
}

TEST(Params, IdentifiersTakeIntegersAndDecimalStrings) {
  struct Case {
    const char* params;
    const char* result;
  } cases[] = {
      {R"({"id":42})", "42"},
      {R"({"id":"42"})", "42"},
      {R"({"id":"+42"})", "42"},
      {R"({"id":4294967295})", "4294967295"},
      {R"({"id":4294967296})", "invalid job id"},
      {R"({"id":"4294967296"})", "invalid job id"},
      {R"({"id":""})", "invalid job id"},
      {R"({"id":" 7"})", "invalid job id"},
      {R"({"id":"-7"})", "invalid job id"},
      {R"({"id":-1})", "missing 'id' parameter"},
      {R"({"id":1.5})", "missing 'id' parameter"},
      {R"({"id":true})", "missing 'id' parameter"},
      {R"({"id":null})", "missing 'id' parameter"},
      {"{}", "missing 'id' parameter"},
      {"[42]", "missing 'id' parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(c.params), c.result) << c.params;
  EXPECT_EQ(Params(Json{{"id", 7}}).id("id", "x").value(), 7u);  // a signed in-memory integer
}

TEST(Params, MembersByKeyWithTheirFallbacks) {
  const Json value = *json::parse_value(R"({"name":"web","context":5,"force":true,"soft":"true","n":3})");
  const Params params(value);
  EXPECT_EQ(params.required_string("name").value(), "web");
  EXPECT_EQ(params.required_string("key").error().message, "missing 'key' parameter");
  EXPECT_EQ(params.required_string("n").error().code, code::invalid_params);
  EXPECT_EQ(params.context(), "core");
  EXPECT_TRUE(params.flag("force"));
  EXPECT_FALSE(params.flag("soft"));
  EXPECT_EQ(params.unsigned_integer("n"), 3u);
  EXPECT_EQ(params.boolean("soft"), std::nullopt);
  const Json not_an_object = *json::parse_value(R"(["web"])");
  EXPECT_EQ(Params(not_an_object).member("0"), nullptr);
  EXPECT_EQ(Params(not_an_object).string_or("name", "-"), "-");
}

TEST(Params, RecordsComeFromTheirMemberOrTheWholeParameters) {
  const Json wrapped = *json::parse_value(R"({"policy":{"max_attempts":3}})");
  EXPECT_EQ(Params(wrapped).record<RetryPolicy>("policy").value().max_attempts, 3u);
  const Json bare = *json::parse_value(R"({"max_attempts":4})");
  EXPECT_EQ(Params(bare).record<RetryPolicy>("policy").value().max_attempts, 4u);
  const Json bad = *json::parse_value(R"({"policy":{}})");
  auto error = Params(bad).record<RetryPolicy>("policy").error();
  EXPECT_EQ(error.code, code::invalid_params);
  EXPECT_EQ(error.message, "missing field `max_attempts`");
}

}  // namespace
}  // namespace zelk::rpc
