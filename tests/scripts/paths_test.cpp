#include "scripts/paths.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zelk::scripts {
namespace {

namespace fs = std::filesystem;

class Paths : public testing::ScriptsTest {};

TEST_F(Paths, RootsComeFromTheEnvironment) {
  EXPECT_EQ(user_scripts_dir(), root_.string());
  env::set("HOME", "/home/\xff");
  EXPECT_EQ(user_scripts_dir(), "/tmp/zelk/cfg/proc");
  env::remove("HOME");
  EXPECT_EQ(user_scripts_dir(), "/tmp/zelk/cfg/proc");
  env::set("HOME", home_.string());

  const auto saved = env::get("ZELK_PROC_EXAMPLES_DIR");
  env::set("ZELK_PROC_EXAMPLES_DIR", home_.string());
  EXPECT_EQ(examples_dir(), home_.string());
  // Not a folder: the search walks up from the program, which has no examples beside it here.
  env::set("ZELK_PROC_EXAMPLES_DIR", (home_ / "none").string());
  const auto found = examples_dir();
  if (found) {
    EXPECT_TRUE(found->ends_with("/examples/rhai")) << *found;
  }
  if (saved) {
    env::set("ZELK_PROC_EXAMPLES_DIR", *saved);
  } else {
    env::remove("ZELK_PROC_EXAMPLES_DIR");
  }
}

TEST_F(Paths, ResolvedPathsStayUnderTheRoot) {
  const auto outside = home_ / "outside";
  fs::create_directories(outside);
  put("in/a.rhai");
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_symlink(outside / "f.rhai", root_ / "out_file.rhai");
  fs::create_symlink(root_ / "in", root_ / "in_link");
  fs::create_symlink(home_ / "nowhere", root_ / "dangling.rhai");
  const auto root = root_.string();

  struct Case {
    std::string rel;
    bool follow_ok;
    bool keep_ok;
  } cases[] = {
      {"a.rhai", true, true},
      {"in/a.rhai", true, true},
      {"new/deeper/b.rhai", true, true},
      {"./in/./a.rhai", true, true},
      {"", true, true},
      {"in_link/a.rhai", true, true},
      {"x/../y.rhai", false, false},
      {"a..b.rhai", false, false},
      {"..", false, false},
      {"/etc/passwd", false, false},
      {root + "/a.rhai", false, false},
      {std::string("a\0b.rhai", 8), false, false},
      {"out/f.rhai", false, false},  // through a link to a folder outside
      {"out", false, true},          // the link itself may go
      {"out/.", false, true},        // names the link, never what it points to
      {"out_file.rhai", false, true},
      {"dangling.rhai", false, true},  // writing through it would create a file outside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_under(root, c.rel).has_value(), c.follow_ok) << c.rel;
    EXPECT_EQ(resolve_under(root, c.rel, LastLink::Keep).has_value(), c.keep_ok) << c.rel;
  }
  EXPECT_EQ(resolve_under(root, "tools/build.rhai"), root + "/tools/build.rhai");
  EXPECT_EQ(resolve_under(root, "out/.", LastLink::Keep), root + "/out");

  // A root reached through a link is still its own inside.
  fs::create_directory_symlink(root_, home_ / "root_link");
  EXPECT_TRUE(resolve_under((home_ / "root_link").string(), "in/a.rhai"));
  EXPECT_FALSE(resolve_under((home_ / "root_link").string(), "out/f.rhai"));

  for (const char* rel : {"", ".", "./.", "./", "."}) EXPECT_TRUE(names_root(rel)) << rel;
  for (const char* rel : {"a", "./a", "a/."}) EXPECT_FALSE(names_root(rel)) << rel;
}

}  // namespace
}  // namespace zelk::scripts
