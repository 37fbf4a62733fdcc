#include "web/routes.hpp"

#include <gtest/gtest.h>

#include "web/context.hpp"

namespace zelk::web {
namespace {

TEST(ZelkContext, ContextIsAnUnsignedDecimalOrZero) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t context;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-5", 0},
      {"4 2", 0},
      {"4a", 0},
      {"++4", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"4\x80", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zelk_context(c.header, std::nullopt, std::nullopt).context, c.context)
        << c.header.value_or("-");
}

TEST(ZelkContext, ClaimsAreSplitAndTrimmedAndThePrefixKeptAsIs) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> header;
    std::optional<List> claims;
  } cases[] = {
      {"a, b ,c", List{"a", "b", "c"}},
      {"a,,b", List{"a", "", "b"}},
      {",", List{"", ""}},
      {"", List{""}},
      {"\ta\t", List{"a"}},
      {"caf\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zelk_context(std::nullopt, c.header, std::nullopt).claims, c.claims) << c.header.value_or("-");
  EXPECT_EQ(zelk_context(std::nullopt, std::nullopt, " /ui ").forwarded_prefix, " /ui ");
  EXPECT_EQ(zelk_context(std::nullopt, std::nullopt, "/\x7f").forwarded_prefix, std::nullopt);
}

TEST(Routes, MethodAndPathSelectTheRoute) {
  struct Case {
    const char* method;
    const char* target;
    Route route;
  } cases[] = {
      {"POST", "/rpc", Route::Rpc},
      {"POST", "/rpc?x=1", Route::Rpc},
      {"GET", "/rpc", Route::MethodNotAllowed},
      {"GET", "/health", Route::Health},
      {"POST", "/health", Route::MethodNotAllowed},
      {"GET", "/openrpc.json", Route::OpenRpc},
      {"GET", "/.well-known/zelkservice.json", Route::ServiceDiscovery},
      {"GET", "/nothing", Route::NotFound},
      {"GET", "/health/", Route::NotFound},
      {"GET", "/Health", Route::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.method, c.target), c.route) << c.method << " " << c.target;
}

TEST(Routes, JsonMediaTypes) {
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/vnd.api+json", " application/json "})
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  for (const char* no : {"", "text/plain", "application/jsonx", "text/json", "application/+json", "json",
                         "application/json/x"})
    EXPECT_FALSE(is_json_content_type(no)) << no;
}

TEST(Routes, RequestBodiesAreRefusedAs400Or422) {
  struct Case {
    const char* body;
    unsigned status;
    const char* prefix;
  } cases[] = {
      {"not json", 400, "Failed to parse the request body as JSON: expected ident at line 1 column 2"},
      {R"(["2.0",1,"ping",null,5])", 400, "Failed to parse the request body as JSON: trailing characters"},
      {"[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
       "RpcRequest with 4 elements"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
  };
  for (const auto& c : cases) {
    auto refused = read_rpc_request(c.body);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().status, c.status) << c.body;
    EXPECT_EQ(refused.error().body.rfind(c.prefix, 0), 0u) << refused.error().body;
  }
}

TEST(Routes, DocumentsAreCompactWithSortedKeys) {
  EXPECT_EQ(health().body, R"({"service":"zelk_proc","status":"ok","version":"0.5.0"})");
  EXPECT_EQ(service_discovery().body,
            R"({"description":"Process supervisor and job manager","name":"zelk_proc","protocol":"openrpc",)"
            R"("socket":"rpc","title":"ZelkProc Process Supervisor","version":"0.5.0"})");
  const auto openrpc = openrpc_document().body;
  EXPECT_EQ(openrpc.find('\n'), std::string::npos);
  EXPECT_EQ(openrpc.find("\": "), std::string::npos);
  EXPECT_LT(openrpc.find("\"components\""), openrpc.find("\"info\""));
  EXPECT_LT(openrpc.find("\"methods\""), openrpc.find("\"openrpc\""));
}

}  // namespace
}  // namespace zelk::web
