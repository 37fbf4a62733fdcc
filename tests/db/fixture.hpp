// A fresh database file in a temporary folder for each test, a second raw connection to inspect or
// damage rows behind the store's back, and a temporary HOME for the log store that opening starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/env.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

#include "support/temp_dir.hpp"

namespace zelk::db::testing {

using ::zelk::testing::TempDir;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", dir_.path().string());
    auto opened = Db::open(file());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
  }

  std::string file() const { return (dir_.path() / "var" / "zelk_proc.db").string(); }

  // A connection of its own on the same file, as another program would have.
  sql::Connection raw() const {
    auto conn = sql::Connection::open(file(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  void exec(const char* sql) const {
    auto conn = raw();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  std::int64_t scalar(const std::string& sql) const {
    auto conn = raw();
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    EXPECT_TRUE(*st->step());
    return *st->integer(0);
  }

  TempDir dir_;
  std::shared_ptr<Db> db_;
};

}  // namespace zelk::db::testing
