/*
 * Exercises the secret store: writing one secret or a batch, reading by context and key, and
 * listing by filter. Secrets are addressed by that pair of names, so a second upsert of the same
 * pair replaces the first.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

Secret secret(const char* context, const char* key, std::vector<std::string> tags = {}) {
  Secret s;
  s.context_name = context;
  s.key = key;
  s.value = "v";
  s.tags = std::move(tags);
  return s;
}

using Secrets = DbTest;

// Keeps the list's order, so comparisons check the sorting too.
std::vector<std::string> keys(const std::vector<Secret>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.context_name + "/" + s.key);
  return out;
}

TEST_F(Secrets, UpsertKeepsCreatedAtAndValuesWhole) {
  Secret s = secret("core", "TOKEN", {"a"});
  s.value = std::string("pa\0ss", 5);
  s.created_at = 10;
  s.updated_at = 10;
  ASSERT_TRUE(db_->secrets.upsert(s));
  // The length of 5 takes in the final NUL, which must survive as well.
  s.value = std::string("ne\0w\0", 5);
  s.description = "d";
  // Only an insert sets created_at; the row keeps 10 while updated_at moves to 20.
  s.created_at = 20;
  s.updated_at = 20;
  s.tags = {"b"};
  ASSERT_TRUE(db_->secrets.upsert(s));
  auto back = **db_->secrets.get("core", "TOKEN");
  EXPECT_EQ(back.value, std::string("ne\0w\0", 5));
  EXPECT_EQ(back.created_at, 10u);
  EXPECT_EQ(back.updated_at, 20u);
  EXPECT_EQ(back.description, "d");
  EXPECT_EQ(back.tags, (std::vector<std::string>{"b"}));

  s.key = "EMPTY";
  s.value = "";
  db_->secrets.upsert(s);
  EXPECT_EQ((*db_->secrets.get("core", "EMPTY"))->value, "");
  EXPECT_FALSE(*db_->secrets.get("core", "missing"));

  s.key = "LATE";
  // One above the largest signed 64-bit value. It is refused, whereas a job's finished_at is kept
  // bit for bit.
  s.updated_at = 1ull << 63;
  auto refused = db_->secrets.upsert(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Database error: out of range integral type conversion attempted");
  EXPECT_FALSE(*db_->secrets.get("core", "LATE"));
  EXPECT_TRUE(*db_->secrets.remove("core", "EMPTY"));
  EXPECT_FALSE(*db_->secrets.remove("core", "EMPTY"));
}

TEST_F(Secrets, UpsertOfManyWritesAllOrNone) {
  std::vector<Secret> batch = {secret("core", "A"), secret("core", "B"), secret("core", "C")};
  // The bad entry comes last, so A's absence shows that earlier writes were undone.
  batch[2].updated_at = 1ull << 63;
  EXPECT_FALSE(db_->secrets.upsert(batch));
  EXPECT_FALSE(*db_->secrets.get("core", "A"));

  batch[2].updated_at = 5;
  batch[0].value = "first";
  ASSERT_TRUE(db_->secrets.upsert(batch));
  EXPECT_EQ(keys(*db_->secrets.list({})), (std::vector<std::string>{"core/A", "core/B", "core/C"}));
  EXPECT_EQ((*db_->secrets.get("core", "A"))->value, "first");
}

TEST_F(Secrets, ListFiltersByContextPatternAndTags) {
  for (auto s :
       {secret("core", "DB_HOST", {"a", "b", "c"}), secret("core", "db_port", {"a"}),
        secret("core", "DBXNAME", {"b", "a"}), secret("core", "TOKEN"), secret("app", "token", {"A", "b"})})
    ASSERT_TRUE(db_->secrets.upsert(s));
  auto list = [&](const char* context, const char* key, std::vector<std::string> tags = {}) {
    SecretFilter f;
    f.context_name = context;
    f.key = key;
    f.tags = std::move(tags);
    auto r = db_->secrets.list(f);
    EXPECT_TRUE(r) << r.error().text();
    return keys(*r);
  };
  using V = std::vector<std::string>;
  // Byte order: capitals before small letters, and X before the underscore.
  EXPECT_EQ(list("", ""), (V{"app/token", "core/DBXNAME", "core/DB_HOST", "core/TOKEN", "core/db_port"}));
  // Case is ignored, * matches any run of characters and _ any single one, which lets DBXNAME in.
  EXPECT_EQ(list("core", "DB_*"), (V{"core/DBXNAME", "core/DB_HOST", "core/db_port"}));
  EXPECT_EQ(list("", "token"), (V{"app/token", "core/TOKEN"}));
  // Every tag asked for must be present; extra ones do no harm.
  EXPECT_EQ(list("", "", {"a", "b"}), (V{"core/DBXNAME", "core/DB_HOST"}));  // case-sensitive tags
  // An object with a key "a" is not a tag list, so it matches nothing.
  exec("UPDATE secrets SET tags_json = '{\"a\":1}' WHERE key = 'DB_HOST'");
  EXPECT_EQ(list("core", "", {"a"}), (V{"core/DBXNAME", "core/db_port"}));
  EXPECT_TRUE((*db_->secrets.get("core", "DB_HOST"))->tags.empty());

  exec("UPDATE secrets SET value = x'00' WHERE key = 'TOKEN'");
  EXPECT_FALSE(db_->secrets.get("core", "TOKEN"));
  SecretFilter any;
  // One unreadable value fails the whole list.
  EXPECT_FALSE(db_->secrets.list(any));
}

}  // namespace
}  // namespace zelk::db::testing
