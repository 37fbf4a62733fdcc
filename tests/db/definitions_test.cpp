#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

ActionSpec action(const char* name, const char* script = "true") {
  ActionSpec a;
  a.name = name;
  a.script = script;
  return a;
}

ServiceConfig service(const char* context, const char* name) {
  ServiceConfig s;
  s.context_name = context;
  s.service.name = name;
  s.service.actions = {"run"};
  return s;
}

using Actions = DbTest;
using Services = DbTest;

TEST_F(Actions, UpsertKeepsTheCreationTimeAndListsInByteOrder) {
  ASSERT_TRUE(db_->actions.upsert("core", action("b", "one")));
  exec("UPDATE actions SET created_at = 5, updated_at = 5");
  ASSERT_TRUE(db_->actions.upsert("core", action("b", "two")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM actions"), 1);
  EXPECT_EQ(scalar("SELECT created_at = 5 AND updated_at > 5 FROM actions"), 1);
  EXPECT_EQ((*db_->actions.get("core", "b"))->script, "two");
  EXPECT_FALSE(*db_->actions.get("other", "b"));

  db_->actions.upsert("core", action("a"));
  db_->actions.upsert("Zed", action("z"));  // "Z" sorts before "c" in byte order
  std::vector<std::string> names;
  auto listed = *db_->actions.list(std::nullopt);
  for (const auto& a : listed) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(db_->actions.list("core")->size(), 2u);
  auto pairs = *db_->actions.list_with_context(std::nullopt);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "Zed");
  EXPECT_EQ(pairs[2].first, "core");
  EXPECT_EQ(pairs[2].second.name, "b");
}

TEST_F(Actions, UnreadableRowsAreAbsentSkippedAndStillRemovable) {
  db_->actions.upsert("core", action("good"));
  exec("INSERT INTO actions (context_name, name, spec_json) VALUES ('core', 'bad', 'not json')");
  EXPECT_FALSE(*db_->actions.get("core", "bad"));
  EXPECT_EQ(db_->actions.list("core")->size(), 1u);
  EXPECT_TRUE(*db_->actions.remove("core", "bad"));
  EXPECT_FALSE(*db_->actions.remove("core", "bad"));

  // A column that is no text at all fails the read and the list.
  exec("INSERT INTO actions (context_name, name, spec_json) VALUES ('core', 'blob', x'7b7d')");
  EXPECT_FALSE(db_->actions.get("core", "blob"));
  EXPECT_FALSE(db_->actions.list(std::nullopt));
  EXPECT_FALSE(db_->actions.list_with_context("core"));
}

TEST_F(Services, RoundTripAndLenientLists) {
  auto web = service("core", "web");
  web.service.description = "front";
  ASSERT_TRUE(db_->services.upsert(web));
  web.service.description = "changed";
  ASSERT_TRUE(db_->services.upsert(web));
  db_->services.upsert(service("alpha", "db"));
  auto back = *db_->services.get("core", "web");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), web.to_json());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM services"), 2);

  // "{}" lacks the required members; a blob is no text. Both are left out of the list.
  exec(
      "INSERT INTO services (context_name, name, spec_json) VALUES ('core', 'empty', '{}'), ('core', 'raw', "
      "x'00')");
  EXPECT_FALSE(*db_->services.get("core", "empty"));
  auto all = *db_->services.list(std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].context_name, "alpha");
  EXPECT_EQ(all[1].service.name, "web");
  EXPECT_EQ(db_->services.list("core")->size(), 1u);
  EXPECT_TRUE(*db_->services.remove("core", "empty"));
  EXPECT_FALSE(*db_->services.remove("core", "nothing"));
}

}  // namespace
}  // namespace zelk::db::testing
