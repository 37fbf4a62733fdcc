// Handlers called through the method table on a real store in a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include "db/fixture.hpp"
#include "json/node.hpp"
#include "rpc/dispatch.hpp"

namespace zelk::rpc::testing {

class StoreRpcTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    app_.db = db_;
    app_.service_states = std::make_shared<supervisor::ServiceStates>();
  }

  RpcResponse call(std::string_view method, const char* params = "{}") {
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = std::string(method);
    auto parsed = json::parse_value(params);
    EXPECT_TRUE(parsed) << params;
    request.params = *parsed;
    return dispatch(methods(), std::move(request), app_);
  }
  // The result of a call that must succeed.
  Json ok(std::string_view method, const char* params = "{}") {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.result) << method << " " << params << ": " << (reply.error ? reply.error->message : "");
    return reply.result.value_or(Json());
  }
  // "{code} {message}" of a call that must fail.
  std::string error(std::string_view method, const char* params = "{}") {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.error) << method << " " << params;
    return reply.error ? std::to_string(reply.error->code) + " " + reply.error->message : "";
  }

  void action(const char* context, const char* name, const char* script = "true") {
    ActionSpec spec;
    spec.name = name;
    spec.script = script;
    ASSERT_TRUE(db_->actions.upsert(context, spec));
  }

  AppState app_;
};

}  // namespace zelk::rpc::testing
