// A temporary HOME holding a real scripts folder and a real store, and the daemon's log captured so
// that tests can see what a scan reported.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/env.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelk::scripts::testing {

namespace fs = std::filesystem;

using ::zelk::testing::LogCapture;

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = env::get("HOME");
    env::set("HOME", home_.string());
    auto opened = db::Db::open((home_ / "var" / "zelk_proc.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
    root_ = home_ / "zelk" / "cfg" / "proc";
  }
  void TearDown() override {
    db_.reset();
    if (saved_home_) env::set("HOME", *saved_home_);
  }

  // Writes a file under the scripts root, creating its folders.
  void put(const std::string& rel, std::string_view content = "print(1);") const {
    const auto path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The names of the actions of the context "startup", in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    const auto listed = db_->actions.list(std::string("startup"));
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& action : *listed) names.push_back(action.name);
    return names;
  }

  zelk::testing::TempDir tmp_{"zelk-scripts"};
  const fs::path home_ = tmp_.path();
  fs::path root_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<db::Db> db_;
  LogCapture log_;
};

}  // namespace zelk::scripts::testing
