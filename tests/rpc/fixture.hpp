// A real store in a temporary HOME, a temporary socket folder, and calls through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/env.hpp"
#include "db/db.hpp"
#include "json/node.hpp"
#include "logs/batcher.hpp"
#include "rpc/dispatch.hpp"

#include "support/temp_dir.hpp"

namespace zelk::rpc::testing {

using ::zelk::testing::TempDir;

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.path().string());
    env::set("ZELK_SOCKET_DIR", sockets().string());
    auto opened = db::Db::open((home_.path() / "var" / "zelk_proc.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    app_.db = *opened;
    app_.log_batcher = std::make_shared<logs::LogBatcher>(app_.db->logger);
  }

  std::filesystem::path sockets() const { return home_.path() / "sockets"; }

  // The reply to `method` with `params` (JSON text), positional arrays named as on the wire.
  RpcResponse call(std::string_view method, std::string_view params = "null") {
    RpcRequest request;
    request.id = 1;
    request.method = method;
    auto value = json::parse_value(params);
    EXPECT_TRUE(value) << params;
    request.params = std::move(*value);
    return dispatch(methods(), std::move(request), app_);
  }
  // The result of a call that must succeed.
  Json result(std::string_view method, std::string_view params = "null") {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.result) << method << " " << params << ": " << reply.to_json();
    return reply.result.value_or(Json());
  }
  // The error of a call that must fail, as "{code} {message}".
  std::string failure(std::string_view method, std::string_view params) {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.error) << method << " " << params << ": " << reply.to_json();
    return reply.error ? std::to_string(reply.error->code) + " " + reply.error->message : "";
  }

  TempDir home_;
  AppState app_;
};

}  // namespace zelk::rpc::testing
