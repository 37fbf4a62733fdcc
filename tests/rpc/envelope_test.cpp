#include "rpc/envelope.hpp"

#include <gtest/gtest.h>

namespace zelk::rpc {
namespace {

TEST(RpcRequest, ReadsObjectsAndPositionalArrays) {
  auto positional = RpcRequest::read(R"(["2.0", 1, "ping"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->method, "ping");
  EXPECT_EQ(positional->id, 1u);
  EXPECT_TRUE(positional->params.is_null());

  auto object = RpcRequest::read(
      R"({"jsonrpc":"1.0","id":18446744073709551615,"method":"x","extra":[1,2],"params":[3]})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->jsonrpc, "1.0");
  EXPECT_EQ(object->id, 18446744073709551615u);
  EXPECT_EQ(object->params, Json::parse("[3]"));
}

TEST(RpcRequest, FaultsTellMalformedTextFromAWrongShape) {
  // A batch is refused as a wrong shape whatever its length.
  const auto batch = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i)
      body += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return body + "]";
  };
  const std::string five = batch(5);
  const std::string many = batch(10000);
  struct Case {
    const char* body;
    bool syntax;
    const char* error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping"})", false, "missing field `id` at line 1 column 33"},
      {R"({"id":1,"method":"ping"})", false, "missing field `jsonrpc` at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})", false, "invalid type: string \"1\", expected u64"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", false,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false, "invalid type: null, expected u64"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", false, "invalid type: integer `7`, expected a string"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})", false, "duplicate field `id`"},
      {"[]", false, "invalid length 0, expected struct RpcRequest with 4 elements at line 1 column 2"},
      {R"(["2.0",1])", false, "invalid length 2, expected struct RpcRequest with 4 elements"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false, "invalid type: map, expected a string"},
      {"42", false, "invalid type: integer `42`, expected struct RpcRequest"},
      {five.c_str(), false, "invalid type: map, expected a string"},
      {many.c_str(), false, "invalid type: map, expected a string"},
      {R"(["2.0","1","ping",null,5])", false, "invalid type: string \"1\", expected u64"},
      {R"(["2.0",1,"ping",null,5])", true, "trailing characters"},
      {R"({"jsonrpc":"2.0",)", true, "EOF while parsing"},
      {"ping", true, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = RpcRequest::read(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().is_syntax(), c.syntax) << c.body;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.body << " -> " << r.error().text();
  }
}

TEST(RpcResponse, WireFormHasExactlyOneOfResultAndError) {
  EXPECT_EQ(RpcResponse::success(7, Json{{"version", "0.5.0"}, {"a", {{"z", 1}, {"b", 2}}}}).to_json(),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":{"b":2,"z":1},"version":"0.5.0"}})");
  EXPECT_EQ(RpcResponse::success(1, nullptr).to_json(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_EQ(RpcResponse::failure(8, code::method_not_found, "method 'foo.bar' not found").to_json(),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method 'foo.bar' not found"}})");
  EXPECT_EQ(
      RpcResponse::from_result(3, unexpected(RpcError(db::DbError::database("disk I/O error")))).to_json(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Database error: disk I/O error"}})");
}

}  // namespace
}  // namespace zelk::rpc
