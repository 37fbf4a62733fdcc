/*
 * Sends the secret methods through the dispatcher as complete requests, so parameter decoding,
 * error codes and stored rows are tested together. The helpers ok and fails each state the
 * expected outcome and hand back the result or the error for closer checks; put and listed build
 * on ok. The tests cover lookup and deletion, timestamps on writing, list filters, filling the
 * catalogue and the token that syncing requires.
 */
#include "rpc/secret.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "db/fixture.hpp"
#include "json/node.hpp"
#include "json/writer.hpp"
#include "rpc/dispatch.hpp"
#include "secrets/catalogue.hpp"

namespace zelk::rpc {
namespace {

class SecretRpc : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Clears the variables the catalogue names, so that secret.init finds no values in the
    // environment and its imported count stays 0.
    for (const auto& entry : secrets::catalogue()) env::remove(entry.env_name);
    app_.db = db_;
  }

  RpcResponse call(std::string_view method, std::string_view params) {
    RpcRequest request;
    request.id = 1;
    request.method = std::string(method);
    request.params = *json::parse_value(params);
    return dispatch(methods(), std::move(request), app_);
  }
  // The message after the check is built only when the check fails, so the error is dereferenced
  // only when there is one. A reply without a result becomes JSON null and the test goes on.
  Json ok(std::string_view method, std::string_view params) {
    auto reply = call(method, params);
    EXPECT_FALSE(reply.error) << method << " " << params << ": " << reply.error->message;
    return reply.result.value_or(Json());
  }
  RpcError fails(std::string_view method, std::string_view params) {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.error) << method << " " << params;
    return reply.error.value_or(RpcError());
  }
  void put(const char* context, const char* key, const char* value) {
    ok("secret.set",
       json::dump(Json{{"secret", {{"context_name", context}, {"key", key}, {"value", value}}}}));
  }
  // Joins the reply as "context/key " in the order received, so a comparison also covers the
  // order. The space after the last entry is part of the expected strings.
  std::string listed(std::string_view params) {
    std::string out;
    const Json reply = ok("secret.list", params);
    for (const auto& s : reply["secrets"])
      out += s["context_name"].get<std::string>() + "/" + s["key"].get<std::string>() + " ";
    return out;
  }

  AppState app_;
};

TEST_F(SecretRpc, GetAndDeleteReadKeyAndContext) {
  // An empty key is a real key: {"key":""} finds this row, while {} is refused as missing.
  put("core", "", "empty key");
  put("core", "A", "core-a");
  put("dev", "A", "dev-a");
  // A context that is not a string falls back to core; a key that is not a string is an error.
  EXPECT_EQ(ok("secret.get", R"({"key":"A","context":7})")["value"], "core-a");
  EXPECT_EQ(ok("secret.get", R"(["A","dev"])")["value"], "dev-a");
  EXPECT_EQ(ok("secret.get", R"({"key":""})")["value"], "empty key");
  for (const char* params : {"{}", R"({"key":5})", "null", R"([null,"dev"])"})
    for (const char* method : {"secret.get", "secret.delete"}) {
      const RpcError error = fails(method, params);
      EXPECT_EQ(error.code, code::invalid_params);
      EXPECT_EQ(error.message, "missing 'key' parameter");
    }
  EXPECT_EQ(ok("secret.delete", R"({"key":"A","context":"dev"})"), (Json{{"ok", true}}));
  // Core still holds a secret named A, so not_found here shows that a lookup in dev does not fall
  // back to core.
  for (const char* method : {"secret.get", "secret.delete"}) {
    const RpcError error = fails(method, R"({"key":"A","context":"dev"})");
    EXPECT_EQ(error.code, code::not_found);
    EXPECT_EQ(error.message, "secret 'A' not found");
  }
}

TEST_F(SecretRpc, SetKeepsTheFirstCreationTimeAndStampsTheUpdate) {
  // A created_at of 0 counts as not given and is replaced by the current time; the caller's
  // updated_at of 5 is ignored.
  ok("secret.set",
     R"({"secret":{"context_name":"core","key":"N","value":"1","created_at":0,"updated_at":5}})");
  auto first = ok("secret.get", R"({"key":"N"})");
  EXPECT_GE(first["created_at"].get<std::uint64_t>(), now_s() - 5);
  EXPECT_EQ(first["updated_at"], first["created_at"]);

  // The secret may also be sent without the "secret" wrapper. A creation time other than 0 is kept
  // for a new row.
  ok("secret.set", R"({"context_name":"core","key":"G","value":"1","created_at":1234,"tags":["t"]})");
  EXPECT_EQ(ok("secret.get", R"({"key":"G"})")["created_at"], 1234u);
  // For an existing row the stored 1234 wins over the 99 sent. The other members are replaced, not
  // merged: the tags left out here are gone afterwards.
  ok("secret.set", R"({"secret":{"context_name":"core","key":"G","value":"2","created_at":99}})");
  auto kept = ok("secret.get", R"({"key":"G"})");
  EXPECT_EQ(kept["created_at"], 1234u);
  EXPECT_EQ(kept["value"], "2");
  EXPECT_FALSE(kept.contains("tags"));

  const RpcError error = fails("secret.set", R"({"secret":{"context_name":"core","key":"X"}})");
  EXPECT_EQ(error.code, code::invalid_params);
  EXPECT_EQ(error.message, "missing field `value`");
  EXPECT_EQ(fails("secret.set", R"({"secret":null})").code, code::invalid_params);
}

TEST_F(SecretRpc, ListReadsMissingFilterMembersAsEmpty) {
  put("core", "API_KEY", "1");
  put("dev", "API_TOKEN", "2");
  put("dev", "OTHER", "3");
  const std::string all = "core/API_KEY dev/API_TOKEN dev/OTHER ";
  // A filter may be absent, null, wrapped, bare or positional. Empty strings match everything, so
  // in the last row only the tag excludes the secrets, as none carries it. "API*" matches by
  // prefix.
  struct Case {
    const char* params;
    const char* expected;
  } cases[] = {
      {"null", all.c_str()},
      {"{}", all.c_str()},
      {R"({"filter":null})", all.c_str()},
      {R"({"filter":{}})", all.c_str()},
      {R"({"filter":{"context_name":"dev"}})", "dev/API_TOKEN dev/OTHER "},
      {R"({"context_name":"dev","key":"API*"})", "dev/API_TOKEN "},
      {R"([{"key":"API*"}])", "core/API_KEY dev/API_TOKEN "},
      {R"({"filter":{"context_name":"","key":"","tags":["none"]}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.params), c.expected) << c.params;
  // Unlike the context of secret.get, a filter member of the wrong type is an error.
  for (const char* params : {R"({"filter":{"context_name":5}})", R"({"filter":"dev"})", R"({"tags":"x"})"})
    EXPECT_EQ(fails("secret.list", params).code, code::invalid_params) << params;
  EXPECT_EQ(fails("secret.list", R"({"filter":{"key":[]}})").message,
            "invalid type: sequence, expected a string");
}

TEST_F(SecretRpc, InitFillsTheCatalogue) {
  // Written out in full, so a change in the catalogue's size changes both 50s in this test. The
  // second call gives the same counts and adds no rows.
  const Json counts = Json{{"imported", 0}, {"keys_checked", 50}, {"ok", true}, {"skipped", 0}};
  EXPECT_EQ(ok("secret.init", "null"), counts);
  EXPECT_EQ(ok("secret.init", R"({"ignored":1})"), counts);
  EXPECT_EQ(ok("secret.list", R"({"context_name":"core"})")["secrets"].size(), 50u);
  const Method* init = methods().find("secret.init");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->waits, Waits::Yes);
}

TEST_F(SecretRpc, SyncNeedsATokenByName) {
  // A token in the environment does not stand in for the parameter, and the refused calls leave
  // the variable as it was.
  env::set("FORGE_TOKEN", "untouched");
  for (const char* method : {"secret.pull", "secret.push"}) {
    EXPECT_EQ(methods().find(method)->waits, Waits::Yes);
    // The positional ["tok"] is refused too: this parameter is read by name only.
    for (const char* params : {"null", "{}", R"({"forge_token":5})", R"({"forge_token":""})", R"(["tok"])"}) {
      const RpcError error = fails(method, params);
      EXPECT_EQ(error.code, code::invalid_params) << params;
      EXPECT_EQ(error.message, "forge_token is required");
    }
  }
  EXPECT_EQ(env::get("FORGE_TOKEN"), "untouched");
}

}  // namespace
}  // namespace zelk::rpc
