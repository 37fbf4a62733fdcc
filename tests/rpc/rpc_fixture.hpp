// The shared handler fixture with the service runtime state, a few short names and an action
// writer, for the service, quick service, schedule and run methods.
#pragma once

#include "fixture.hpp"

namespace zelk::rpc::testing {

class StoreRpcTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    db_ = app_.db;
    app_.service_states = std::make_shared<supervisor::ServiceStates>();
  }

  Json ok(std::string_view method, std::string_view params = "{}") { return result(method, params); }
  std::string error(std::string_view method, std::string_view params = "{}") {
    return failure(method, params);
  }

  void action(const char* context, const char* name, const char* script = "true") {
    ActionSpec spec;
    spec.name = name;
    spec.script = script;
    ASSERT_TRUE(db_->actions.upsert(context, spec));
  }

  std::shared_ptr<db::Db> db_;
};

}  // namespace zelk::rpc::testing
