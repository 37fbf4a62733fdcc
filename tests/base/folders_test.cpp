#include "base/folders.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A link is followed from the real folder that holds it, wherever it stands: ".." in a target, or
// after a linked folder, goes up from where the link really is, not from where it is written.
TEST(LookUp, LeadsWhereTheKernelLeads) {
  testing::TempDir dir("zelk-lookup");
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(base + "/real/sub");
  fs::create_directories(base + "/real/x");
  std::ofstream(base + "/plain") << "x";
  fs::create_symlink(base + "/real/sub", base + "/L");
  fs::create_symlink("../x/db.sqlite", base + "/real/sub/db");
  fs::create_symlink("db", base + "/real/sub/chain");
  fs::create_symlink("loop", base + "/loop");
  struct Case {
    std::string path, real;
    int stopped;
  } cases[] = {
      {base + "/L/db", base + "/real/x/db.sqlite", 0}, {base + "/L/chain", base + "/real/x/db.sqlite", 0},
      {base + "/L/../x", base + "/real/x", 0},         {base + "/missing/../a/", base + "/a", ENOENT},
      {base + "/plain/a", base + "/plain/a", ENOTDIR}, {base + "/loop/a", base + "/loop/a", ELOOP},
  };
  for (const auto& c : cases) {
    auto found = look_up(c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->path, c.real) << c.path;
    EXPECT_EQ(found->stopped, c.stopped) << c.path;
  }
  // A relative path starts from the working folder.
  const auto here = fs::current_path();
  fs::current_path(base + "/L");
  auto found = look_up("db");
  fs::current_path(here);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, base + "/real/x/db.sqlite");
  EXPECT_FALSE(fs::exists(base + "/real/x/db.sqlite"));
}

TEST(LookUp, FoldersItMakesAreClosedToOthersWhateverTheUmask) {
  testing::TempDir dir("zelk-lookup");
  const mode_t old = ::umask(0);
  const auto made = make_folders((dir.path() / "a/b").string());
  ::umask(027);
  const auto masked = make_folders((dir.path() / "c").string());
  ::umask(old);
  ASSERT_TRUE(made && masked);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0775u);
  EXPECT_EQ(mode_of(dir.path() / "a/b"), 0775u);
  EXPECT_EQ(mode_of(dir.path() / "c"), 0750u);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(make_folders((dir.path() / "file/d").string()), unexpected(ENOTDIR));
}

// Each folder is looked at once it exists, so one that another user makes after its parent was
// checked, just before the lookup would make it, is met like any other and refused.
TEST(LookUp, AFolderSlippedInBeforeItsMakingIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  testing::TempDir dir("zelk-lookup");
  const std::string base = fs::canonical(dir.path()).string();
  std::vector<std::string> seen;
  const auto check = [&](const std::string& at, const struct stat& st) -> Result<void, std::string> {
    seen.push_back(at);
    if (at == base + "/c") {
      ::mkdir((base + "/c/d").c_str(), 0777);
      ::chown((base + "/c/d").c_str(), 54321, 54321);
    }
    if (st.st_uid == 54321) return unexpected("refused " + at);
    return {};
  };
  const auto found = look_up(base + "/c/d/e", Lookup{.make = true, .ends_in_folder = true, .check = check});
  EXPECT_EQ(found, unexpected("refused " + base + "/c/d"));
  EXPECT_EQ(seen.back(), base + "/c/d");
  EXPECT_FALSE(fs::exists(base + "/c/d/e"));
}

}  // namespace
}  // namespace zelk
