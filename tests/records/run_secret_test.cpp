#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "read_result.hpp"
#include "records/run.hpp"
#include "records/secret.hpp"

namespace zelk {
namespace {

using testing::value_result;

TEST(RunListEntry, ObjectForm) {
  RunListEntry entry;
  entry.run.id = 9;
  entry.run.name = "up";
  entry.run.status = RunStatus::WaitingDeps;
  entry.run.dependencies = {1, 2};
  entry.run.jobs = {5};
  entry.job_count = 1;
  entry.action_names = "a,,b, c";
  EXPECT_EQ(json::dump(run_list_to_value({entry})),
            R"([{"action_names":["a","","b"," c"],"context_name":"core","created_at":0,"dependencies":[1,2],)"
            R"("finished_at":0,"id":9,"job_count":1,"name":"up","service_id":null,"started_at":0,)"
            R"("status":"waiting_deps"}])");
  entry.action_names.clear();
  entry.run.service_id = "web";
  entry.run.status = RunStatus::Ok;
  const auto value = entry.to_value();
  EXPECT_EQ(value["action_names"], Json::array());
  EXPECT_EQ(value["service_id"], "web");
  EXPECT_EQ(value["status"], "ok");
}

TEST(RunDeps, TextForm) {
  EXPECT_EQ(run_deps_to_json({}), "[]");
  EXPECT_EQ(run_deps_to_json({3, 4294967295u}), "[3,4294967295]");
  EXPECT_EQ(*run_deps_from_json(" [1,2] "), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(run_deps_from_json("[-1]").error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(run_deps_from_json("[4294967296]").error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(run_deps_from_json(R"(["1"])").error().message, "invalid type: string \"1\", expected u32");
  EXPECT_EQ(run_deps_from_json("[1] 2").error().message, "trailing characters");
}

TEST(Secret, ReadsRequiredMembersAndWritesSix) {
  auto secret = Secret::from_value({{"context_name", "core"}, {"key", "K"}, {"value", "v"}});
  ASSERT_TRUE(secret);
  EXPECT_EQ(
      json::dump(secret->serialize_value()),
      R"({"context_name":"core","created_at":0,"description":"","key":"K","updated_at":0,"value":"v"})");
  secret->tags = {"t"};
  EXPECT_EQ(secret->serialize_value()["tags"], Json::array({"t"}));
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"key":"K","value":"v"})", "missing field `context_name`"},
      {R"({"context_name":"c","Key":"K","value":"v"})", "missing field `key`"},
      {R"({"context_name":"c","key":"K"})", "missing field `value`"},
      {R"({"context_name":"c","key":"K","value":"v","description":null})",
       "invalid type: null, expected a string"},
      {R"({"context_name":"c","key":"K","value":"v","tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"context_name":"c","key":"K","value":"v","created_at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["c","K","v"])", "ok"},
      {R"(["c","K"])", "invalid length 2, expected struct Secret with 7 elements"},
      {R"(["c","K","v","",0,0,[],1])", "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<Secret>(c.input), c.error) << c.input;
}

TEST(SecretFilter, AllThreeRequired) {
  EXPECT_EQ(value_result<SecretFilter>("{}"), "missing field `context_name`");
  EXPECT_EQ(value_result<SecretFilter>(R"({"context_name":""})"), "missing field `key`");
  EXPECT_EQ(value_result<SecretFilter>(R"({"context_name":"","key":""})"), "missing field `tags`");
  EXPECT_EQ(value_result<SecretFilter>(R"({"context_name":"","key":"","tags":[]})"), "ok");
  EXPECT_EQ(value_result<SecretFilter>(R"(["",""])"),
            "invalid length 2, expected struct SecretFilter with 3 elements");
  EXPECT_EQ(value_result<SecretFilter>("1"), "invalid type: integer `1`, expected struct SecretFilter");
}

}  // namespace
}  // namespace zelk
