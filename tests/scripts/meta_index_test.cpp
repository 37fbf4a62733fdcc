#include "scripts/meta_index.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zelk::scripts {
namespace {

namespace fs = std::filesystem;

MetaEntry entry(std::string name, std::string kind, std::string rel, std::string hash, std::string action) {
  MetaEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.rel_path = std::move(rel);
  e.hash = std::move(hash);
  e.action_name = std::move(action);
  return e;
}

TEST(MetaIndex, FileFormRoundTrips) {
  EXPECT_EQ(format_meta_index({}), "[]");
  MetaIndex index;
  index["a.rhai"] = entry("a.rhai", "file", "t/a.rhai", "bd60acb658c79e45", "startup.t.a");
  index["sub"] = entry("sub", "dir", "t/sub", "", "");
  const auto text = format_meta_index(index);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"name\": \"a.rhai\",\n"
            "    \"kind\": \"file\",\n"
            "    \"rel_path\": \"t/a.rhai\",\n"
            "    \"hash\": \"bd60acb658c79e45\",\n"
            "    \"action_name\": \"startup.t.a\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"sub\",\n"
            "    \"kind\": \"dir\",\n"
            "    \"rel_path\": \"t/sub\",\n"
            "    \"hash\": \"\",\n"
            "    \"action_name\": \"\"\n"
            "  }\n"
            "]");
  auto back = parse_meta_index(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(format_meta_index(*back), text);

  MetaIndex odd;
  odd["q\"é\n"] = entry("q\"é\n", "file", "q", "", "");
  EXPECT_NE(format_meta_index(odd).find(R"("name": "q\"é\n")"), std::string::npos);
  EXPECT_EQ(format_meta_index(*parse_meta_index(format_meta_index(odd))), format_meta_index(odd));
}

TEST(MetaIndex, ReadsBothFormsAndTheLaterOfTwoNames) {
  auto index = parse_meta_index(R"([
    {"kind": "file", "name": "a", "rel_path": "a", "hash": "1", "action_name": "x", "extra": 1},
    ["b", "dir", "b", "", ""],
    ["a", "file", "a", "2", "y"]
  ])");
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("a").hash, "2");
  EXPECT_EQ(index->at("b").kind, "dir");

  for (const char* bad :
       {R"([{"name": "a", "kind": "file", "rel_path": "a", "hash": ""}])",
        R"([{"name": "a", "name": "b", "kind": "f", "rel_path": "a", "hash": "", "action_name": ""}])",
        R"([["a", "file"]])", "{}", "[1]", "[", ""})
    EXPECT_FALSE(parse_meta_index(bad)) << bad;
  EXPECT_NE(parse_meta_index("[1]").error().text().find("struct MetaEntry"), std::string::npos);
}

class MetaFiles : public testing::ScriptsTest {};

TEST_F(MetaFiles, CorruptIsEmptyWithAWarningAndWritesReplaceInOneStep) {
  fs::create_directories(root_);
  const auto path = (root_ / ".meta").string();
  EXPECT_TRUE(index_from_text(path, "[]").empty());
  EXPECT_EQ(log_.text(), "");
  EXPECT_TRUE(index_from_text(path, "[{oops").empty());
  EXPECT_EQ(log_.count("script_scanner: failed to parse .meta path=" + path + " error="), 1);

  MetaIndex index;
  index["x.rhai"] = entry("x.rhai", "file", "x.rhai", "1", "startup.x");
  write_meta_index(path, index);
  EXPECT_EQ(read(path), format_meta_index(index));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  write_meta_index((root_ / "missing" / ".meta").string(), index);
  EXPECT_EQ(log_.count("script_scanner: failed to write .meta"), 1);
}

}  // namespace
}  // namespace zelk::scripts
