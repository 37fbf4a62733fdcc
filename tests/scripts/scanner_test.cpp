#include "scripts/scanner.hpp"

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <sstream>

#include "fixture.hpp"
#include "scripts/file_hash.hpp"
#include "scripts/meta_index.hpp"

namespace zelk::scripts {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

class ScannerTest : public testing::ScriptsTest {
 protected:
  void scan() const { Scanner(db_).scan_now(); }
  ActionSpec action(const std::string& name) const {
    auto got = db_->actions.get("startup", name);
    EXPECT_TRUE(got && *got) << name;
    return got && *got ? **got : ActionSpec{};
  }
  MetaIndex index(const fs::path& dir) const { return *parse_meta_index(read(dir / ".meta")); }
  std::string canonical(const std::string& rel) const { return fs::canonical(root_ / rel).string(); }
};

TEST_F(ScannerTest, AddsChangesAndRemovesActions) {
  put("Hello World.rhai", "// META: interval: 15\nprint(1);");
  put("notes.txt");
  put("readme.rhai.bak");
  put("Tools/X.rhai");
  put("tools_extra.rhai");
  scan();

  EXPECT_TRUE(fs::exists(root_ / "hello_world.rhai"));
  EXPECT_TRUE(fs::exists(root_ / "tools" / "x.rhai"));
  EXPECT_EQ(log_.count("script_scanner: renamed to snake_case from=Hello World.rhai to=hello_world.rhai"), 1);
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"startup.hello_world", "startup.tools.x", "startup.tools_extra"}));

  auto hello = action("startup.hello_world");
  EXPECT_EQ(hello.script, "zelk_do " + canonical("hello_world.rhai"));
  EXPECT_EQ(hello.interpreter, Interpreter::Exec);
  ASSERT_TRUE(hello.schedule_policy);
  EXPECT_EQ(hello.schedule_policy->interval_ms, 900000u);
  EXPECT_EQ(hello.schedule_policy->cron, "");
  EXPECT_FALSE(action("startup.tools.x").schedule_policy);

  const auto top = index(root_);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top.at("hello_world.rhai").rel_path, "hello_world.rhai");
  EXPECT_EQ(top.at("hello_world.rhai").kind, "file");
  EXPECT_EQ(top.at("hello_world.rhai").hash, content_hash("// META: interval: 15\nprint(1);"));
  EXPECT_EQ(top.at("hello_world.rhai").action_name, "startup.hello_world");
  EXPECT_EQ(top.at("tools").kind, "dir");
  EXPECT_EQ(top.at("tools").rel_path, "tools");
  EXPECT_EQ(top.at("tools").hash + top.at("tools").action_name, "");
  EXPECT_EQ(index(root_ / "tools").at("x.rhai").rel_path, "tools/x.rhai");

  // Unchanged: no store write and the index files stay the same files.
  struct stat before{};
  ::stat((root_ / ".meta").c_str(), &before);
  log_.clear();
  fs::last_write_time(root_ / "tools" / "x.rhai", fs::file_time_type::clock::now() + 1h);
  scan();
  EXPECT_EQ(log_.count("script_scanner: unchanged"), 3);
  EXPECT_EQ(log_.count("added file") + log_.count("modified file") + log_.count("re-registering"), 0);
  struct stat after{};
  ::stat((root_ / ".meta").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // One byte changed, and an action removed behind the scanner's back.
  put("hello_world.rhai", "// META: interval: 15\nprint(2);");
  ASSERT_TRUE(*db_->actions.remove("startup", "startup.tools.x"));
  log_.clear();
  scan();
  EXPECT_EQ(log_.count("script_scanner: modified file rel_path=hello_world.rhai action=startup.hello_world"),
            1);
  EXPECT_EQ(log_.count("script_scanner: action missing from DB, re-registering rel_path=tools/x.rhai"), 1);
  EXPECT_EQ(actions().size(), 3u);

  fs::remove(root_ / "hello_world.rhai");
  fs::remove_all(root_ / "tools");
  ASSERT_TRUE(db_->actions.upsert("startup", [] {
    ActionSpec other;
    other.name = "startup.tools.deep.y";
    other.script = "true";
    return other;
  }()));
  scan();
  EXPECT_EQ(log_.count("script_scanner: deleted file, removing action action=startup.hello_world"), 1);
  EXPECT_EQ(log_.count("script_scanner: deleted dir, removing subtree actions prefix=startup.tools."), 1);
  EXPECT_EQ(actions(), std::vector<std::string>{"startup.tools_extra"});
  EXPECT_EQ(index(root_).size(), 1u);
}

TEST_F(ScannerTest, HeaderDisablesOnlyTheSchedule) {
  put("d.rhai", "// META: interval: 2\n// META: disabled: true\n");
  put("n/deep/e.rhai", "// META: interval: 71583\n");
  scan();
  EXPECT_FALSE(action("startup.d").schedule_policy);
  ASSERT_TRUE(action("startup.n.deep.e").schedule_policy);
  EXPECT_EQ(action("startup.n.deep.e").schedule_policy->interval_ms, 4294967295u);
}

TEST_F(ScannerTest, NeverOverwritesOnRename) {
  put("My.rhai", "upper");
  put("my.rhai", "lower");
  put(".META", "user data");
  scan();
  EXPECT_EQ(read(root_ / "My.rhai"), "upper");
  EXPECT_EQ(read(root_ / "my.rhai"), "lower");
  EXPECT_EQ(read(root_ / ".META"), "user data");
  EXPECT_EQ(log_.count("script_scanner: rename failed from=" + (root_ / "My.rhai").string() +
                       " to=" + (root_ / "my.rhai").string() + " error=File exists (os error 17)"),
            1);
  EXPECT_EQ(log_.count("script_scanner: rename failed"), 2);
  const auto top = index(root_);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top.at("my.rhai").hash, content_hash("lower"));
}

TEST_F(ScannerTest, LeavesRepositoriesAloneAndFollowsNoLoop) {
  put(".git/HEAD", "ref: refs/heads/main\n");
  put(".git/Hooks/Pre-Commit.rhai");
  put("x.rhai");
  put("a/y.rhai");
  put(".hidden/Z.rhai");
  fs::create_directories(root_ / "empty");
  fs::create_directory_symlink(root_, root_ / "loop");
  fs::create_directory_symlink(root_, root_ / "a" / "back");
  scan();

  EXPECT_TRUE(fs::exists(root_ / ".git" / "HEAD"));
  EXPECT_TRUE(fs::exists(root_ / ".git" / "Hooks" / "Pre-Commit.rhai"));
  EXPECT_FALSE(fs::exists(root_ / ".git" / ".meta"));
  EXPECT_FALSE(index(root_).contains(".git"));
  EXPECT_EQ(index(root_).at("loop").kind, "dir");
  EXPECT_EQ(read(root_ / "empty" / ".meta"), "[]");
  EXPECT_EQ(actions(), (std::vector<std::string>{"startup..hidden.z", "startup.a.y", "startup.x"}));
  EXPECT_EQ(log_.count("not entering"), 2);
}

// Every entry under `dir`, links not followed, with its content, its target or "dir".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      entries[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[rel] = "dir";
    else
      entries[rel] = (std::ostringstream() << std::ifstream(entry.path()).rdbuf()).str();
  }
  return entries;
}

// A project's folder linked into the scripts folder is read, never changed: its scripts become
// actions under the names they have, and its index is kept in the scripts folder.
TEST_F(ScannerTest, ChangesNothingOutsideTheScriptsFolder) {
  const fs::path project = home_ / "project";
  fs::create_directories(project / "src");
  fs::create_directories(project / "Tools");
  fs::create_directories(project / ".git");
  std::ofstream(project / "Makefile") << "all:\n";
  std::ofstream(project / "README.md") << "# project\n";
  std::ofstream(project / "src" / "Main-File.c") << "int main() {}\n";
  std::ofstream(project / "Tools" / "Build It.rhai") << "// META: interval: 5\n";
  std::ofstream(project / ".git" / "HEAD") << "ref: refs/heads/main\n";
  put("Mine.rhai");
  fs::create_directory_symlink(project, root_ / "Proj");
  fs::create_symlink(project / "Tools" / "Build It.rhai", root_ / "Ext-Link.rhai");
  const auto before = tree(project);

  scan();
  scan();
  EXPECT_EQ(tree(project), before);
  EXPECT_TRUE(fs::exists(root_ / "mine.rhai"));
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"startup.Ext-Link", "startup.Proj.Tools.Build It", "startup.mine"}));
  EXPECT_EQ(action("startup.Proj.Tools.Build It").script,
            "zelk_do " + (project / "Tools" / "Build It.rhai").string());
  EXPECT_EQ(log_.count("script_scanner: added file", "Build It"), 1);
  const auto linked = parse_meta_index(read(root_ / ".meta.linked" / "Proj%2FTools"));
  ASSERT_TRUE(linked && linked->contains("Build It.rhai"));
  EXPECT_EQ(linked->at("Build It.rhai").rel_path, "Proj/Tools/Build It.rhai");
  EXPECT_FALSE(index(root_).contains(".meta.linked"));

  // The index kept for it still tells a removed script.
  fs::remove(project / "Tools" / "Build It.rhai");
  scan();
  EXPECT_EQ(actions(), (std::vector<std::string>{"startup.mine"}));
  EXPECT_EQ(tree(project).size(), before.size() - 1);
}

// The folder of linked indexes is the scanner's own: one planted as a link is not written through.
TEST_F(ScannerTest, WritesNoLinkedIndexThroughALink) {
  const fs::path project = home_ / "project";
  fs::create_directories(project / "tools");
  std::ofstream(project / "tools" / "build.rhai") << "";
  fs::create_directories(root_);
  fs::create_directory_symlink(project, root_ / "proj");
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / ".meta.linked");
  scan();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_GE(log_.count("script_scanner: failed to write .meta"), 1);
  EXPECT_EQ(actions(), std::vector<std::string>{"startup.proj.tools.build"});
}

TEST_F(ScannerTest, UnreadableScriptsAndIndexesRecover) {
  put("bad.rhai", "\xff\xfe");
  put("good.rhai");
  put(".meta", "not json");
  scan();
  EXPECT_EQ(log_.count("script_scanner: failed to parse .meta"), 1);
  EXPECT_EQ(log_.count("script_scanner: added file"), 2);
  EXPECT_EQ(log_.count("script_scanner: failed to read file file=" + (root_ / "bad.rhai").string()), 1);
  EXPECT_EQ(actions(), std::vector<std::string>{"startup.good"});
  EXPECT_EQ(index(root_).at("bad.rhai").hash, content_hash("\xff\xfe"));

  log_.clear();
  scan();
  EXPECT_EQ(log_.count("failed to parse"), 0);
  EXPECT_EQ(log_.count("script_scanner: action missing from DB, re-registering rel_path=bad.rhai"), 1);
  EXPECT_EQ(log_.count("script_scanner: failed to read file"), 1);
}

TEST_F(ScannerTest, MissingRootChangesNothing) {
  scan();
  EXPECT_EQ(log_.text(), "script_scanner: directory does not exist, skipping dir=" + root_.string() + "\n");
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ScannerTest, BackgroundTaskCreatesTheRootAndRescans) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::thread_pool pool(2);
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io, run(std::make_shared<Scanner>(db_), pool, ScannerSettings{10ms}),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));

  auto wait_for = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    return condition();
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(root_ / ".meta"); }));
  EXPECT_EQ(log_.count("script_scanner: started, watching " + root_.string()), 1);
  put("Later.rhai");
  ASSERT_TRUE(wait_for([&] { return actions() == std::vector<std::string>{"startup.later"}; }));
  EXPECT_TRUE(fs::exists(root_ / "later.rhai"));

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(wait_for([&] { return ended; }));
  pool.join();
}

}  // namespace
}  // namespace zelk::scripts
