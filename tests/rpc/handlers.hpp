// The handler tests' fixture: a real store in a fresh temporary HOME (the log store follows it),
// the server state around it, and calls that go through the dispatcher as a request would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "db/db.hpp"
#include "json/node.hpp"
#include "json/writer.hpp"
#include "logs/batcher.hpp"
#include "rpc/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace zelk::rpc::testing {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_.string());
    auto opened = db::Db::open((home_ / "zelk" / "var" / "zelk_proc.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    app_.db = *opened;
    app_.shutdown_tx = shutdown_channel().first;
    app_.log_batcher = std::make_shared<logs::LogBatcher>(app_.db->logger);
  }
  void TearDown() override { app_ = {}; }

  // The reply to `method` with the parameters given as JSON text (positional arrays included).
  RpcResponse call(std::string_view method, std::string_view params = "null") {
    auto value = json::parse_value(params);
    EXPECT_TRUE(value) << params;
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = std::string(method);
    request.params = value ? std::move(*value) : Json();
    return dispatch(methods(), std::move(request), app_);
  }
  // The result of a call that must succeed, as compact JSON text.
  std::string ok(std::string_view method, std::string_view params = "null") {
    auto reply = call(method, params);
    EXPECT_FALSE(reply.error) << method << " " << params << ": " << reply.error->message;
    return reply.result ? json::dump(*reply.result) : "";
  }
  // The result as a value.
  Json value(std::string_view method, std::string_view params = "null") {
    auto reply = call(method, params);
    EXPECT_FALSE(reply.error) << method << " " << params << ": " << reply.error->message;
    return reply.result.value_or(Json());
  }
  // The error of a call that must fail, as "{code} {message}".
  std::string fails(std::string_view method, std::string_view params = "null") {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.error) << method << " " << params;
    return reply.error ? std::to_string(reply.error->code) + " " + reply.error->message : "";
  }

  // Stores the job as it is given and answers its id.
  std::uint32_t save(Job job) {
    auto id = app_.db->jobs.save(job);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }
  Job job(std::uint32_t id) {
    auto found = app_.db->jobs.get(id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : Job{};
  }

  zelk::testing::TempDir tmp_{"zelk-rpc"};
  const std::filesystem::path home_ = tmp_.path();
  AppState app_;
};

// A job of the action in the phase, created at `created_at`.
inline Job make_job(std::string action, JobStatus phase, std::uint64_t created_at = 1000) {
  Job job;
  job.action = action;
  job.action_id = action;
  job.spec.name = std::move(action);
  job.spec.script = "true";
  job.phase = phase;
  job.created_at = created_at;
  return job;
}

}  // namespace zelk::rpc::testing
