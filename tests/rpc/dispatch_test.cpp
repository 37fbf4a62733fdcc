#include "rpc/dispatch.hpp"

#include <gtest/gtest.h>

#include "json/node.hpp"
#include "json/writer.hpp"

namespace zelk::rpc {
namespace {

RpcResponse run(std::string_view body, AppState& app) {
  auto request = RpcRequest::read(body);
  EXPECT_TRUE(request) << body;
  return dispatch(methods(), std::move(*request), app);
}

TEST(NamedParams, PositionalArraysBecomeObjects) {
  const Method kill("service.kill", Handler{}, {"name", "signal", "context"});
  const Method get("job.get", Handler{}, {"id"});
  const Method none("action.get", Handler{});
  struct Case {
    const Method& method;
    const char* params;
    const char* named;
  } cases[] = {
      {kill, R"(["web",null,"core"])", R"({"context":"core","name":"web"})"},
      {get, "[5,6,7]", R"({"id":5})"},
      {get, "[null]", "{}"},
      {get, "[]", "[]"},
      {get, R"("text")", R"("text")"},
      {get, "42", "42"},
      {get, "null", "null"},
      {get, R"({"id":[1]})", R"({"id":[1]})"},
      {none, R"(["web"])", R"(["web"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump(named_params(c.method, *json::parse_value(c.params))), c.named) << c.params;
}

TEST(Dispatch, MatchesNamesExactly) {
  AppState app;
  for (const char* name :
       {"PING", "System.ping", " ping", "ping ", "system.pin", "", "logs.sources_children_x"}) {
    auto reply = run(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", name}}), app);
    ASSERT_TRUE(reply.error) << name;
    EXPECT_EQ(reply.error->code, code::method_not_found);
    EXPECT_EQ(reply.error->message, std::string("method '") + name + "' not found");
    EXPECT_EQ(reply.id, 4u);
  }
  for (const char* name : {"ping", "system.ping"})
    EXPECT_EQ(run(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", name}}), app).to_json(),
              R"({"jsonrpc":"2.0","id":1,"result":{"version":"0.5.0"}})");
  for (const auto& method : methods().all()) {
    EXPECT_GE(method.name.size(), 4u);
    EXPECT_LE(method.name.size(), 22u);
  }
}

TEST(Dispatch, ShutdownStoresTheRequestedKindAndAlwaysReplies) {
  struct Case {
    const char* body;
    ShutdownRequest stored;
  } cases[] = {
      {R"(["2.0",1,"system.shutdown"])", ShutdownRequest::Graceful},
      {R"(["2.0",1,"system.shutdown",{"force":"yes"}])", ShutdownRequest::Graceful},
      {R"(["2.0",1,"system.shutdown",{"force":1}])", ShutdownRequest::Graceful},
      {R"(["2.0",1,"system.shutdown",{"force":true}])", ShutdownRequest::Force},
      {R"(["2.0",1,"system.shutdown",[true]])", ShutdownRequest::Force},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = shutdown_channel();
    AppState app;
    app.shutdown_tx = tx;
    EXPECT_EQ(run(c.body, app).to_json(), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    EXPECT_EQ(rx.value(), c.stored) << c.body;
  }
  AppState without_receiver;
  without_receiver.shutdown_tx = shutdown_channel().first;
  EXPECT_EQ(run(R"(["2.0",2,"system.shutdown"])", without_receiver).to_json(),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
}

TEST(Dispatch, DiscoverReturnsTheParsedDocument) {
  AppState app;
  auto reply = run(R"(["2.0",9,"rpc.discover"])", app);
  ASSERT_TRUE(reply.result);
  EXPECT_EQ((*reply.result)["openrpc"], "1.2.6");
  EXPECT_EQ((*reply.result)["info"]["version"], "0.4.0");
}

RpcResult throwing(const Params&, AppState&) { throw std::runtime_error("boom"); }

TEST(Dispatch, AThrowingHandlerIsAnInternalError) {
  const MethodTable table({{"test.throw", throwing}});
  AppState app;
  auto reply = dispatch(table, *RpcRequest::read(R"(["2.0",5,"test.throw"])"), app);
  EXPECT_EQ(reply.to_json(), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})");
}

}  // namespace
}  // namespace zelk::rpc
