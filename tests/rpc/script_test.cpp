/*
 * Calls the script handlers directly, without a dispatcher, against a scratch scripts folder and a
 * separate examples folder, and compares whole replies or errors as strings. The fixture points
 * ZELK_PROC_EXAMPLES_DIR at the examples and puts the old value back afterwards, so a test may
 * redirect it freely. The tests go from refused parameters and paths, through writing, scanning
 * and deleting, to running a script as a stored job, folder permissions and listing order. Effects
 * are also checked on disk, in the action list and in the job table.
 */
#include "rpc/script.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "scripts/fixture.hpp"

namespace zelk::rpc {
namespace {

namespace fs = std::filesystem;

class ScriptRpc : public scripts::testing::ScriptsTest {
 protected:
  void SetUp() override {
    // db_ and home_ are inherited, so the base set-up runs before they are read.
    ScriptsTest::SetUp();
    app_.db = db_;
    // Read before the variable is changed below. The optional lets TearDown tell an unset variable
    // from one that was set to an empty string.
    saved_examples_ = env::get("ZELK_PROC_EXAMPLES_DIR");
    examples_ = home_ / "examples";
    // Creates both levels in one call. An output stream does not create folders, and its failed
    // open would pass unnoticed here.
    fs::create_directories(examples_ / "sub");
    std::ofstream(examples_ / "hello.rhai") << "print(\"hi\");";
    std::ofstream(examples_ / "sub" / "two.rhai") << "2";
    env::set("ZELK_PROC_EXAMPLES_DIR", examples_.string());
  }
  void TearDown() override {
    if (saved_examples_) {
      env::set("ZELK_PROC_EXAMPLES_DIR", *saved_examples_);
    } else {
      env::remove("ZELK_PROC_EXAMPLES_DIR");
    }
    ScriptsTest::TearDown();
  }
  // A folder that is no examples folder, and no examples beside the test program either.
  void no_examples() { env::set("ZELK_PROC_EXAMPLES_DIR", (home_ / "none").string()); }

  // Runs one handler on JSON text. The text must parse, since the result is dereferenced
  // unchecked. The value is a named local so that it outlives the Params built on it for the whole
  // call.
  RpcResult call(RpcResult (*handler)(const Params&, AppState&), const char* params) {
    const Json value = *json::parse_value(params);
    return handler(Params(value), app_);
  }
  // Flattens a result to one string, so a single comparison covers success, code and message: code
  // -32602 with "invalid path" gives "-32602 invalid path". An unexpected success shows its whole
  // reply in the test output.
  static std::string error_of(const RpcResult& result) {
    return result ? "ok: " + json::dump(*result)
                  : std::to_string(result.error().code) + " " + result.error().message;
  }

  AppState app_;
  fs::path examples_;
  std::optional<std::string> saved_examples_;
};

// Refusals of a parameter or path carry -32602; faults met while using an accepted path carry
// -32603. So a missing file and a path that leaves the folder give different codes. The table
// holds only literals, and the files it relies on are made after it, before the loop.
TEST_F(ScriptRpc, RefusesBadParametersAndPaths) {
  struct Case {
    RpcResult (*handler)(const Params&, AppState&);
    const char* params;
    const char* error;
  } cases[] = {
      {handle_script_get, "{}", "-32602 missing 'rel_path'"},
      {handle_script_get, R"({"rel_path": 5})", "-32602 missing 'rel_path'"},
      {handle_script_get, R"({"rel_path": "x/../y.rhai"})", "-32602 invalid path"},
      {handle_script_get, R"({"rel_path": "a..b.rhai"})", "-32602 invalid path"},
      {handle_script_get, R"({"rel_path": "/etc/passwd"})", "-32602 invalid path"},
      {handle_script_get, R"({"rel_path": "a\u0000.rhai"})", "-32602 invalid path"},
      {handle_script_get, R"({"rel_path": "out/secret"})", "-32602 invalid path"},
      {handle_script_get, R"({"rel_path": "missing.rhai"})", "-32603 No such file or directory (os error 2)"},
      {handle_script_get, R"({"rel_path": ""})", "-32603 Is a directory (os error 21)"},
      {handle_script_get, R"({"rel_path": "bad.rhai"})", "-32603 content is not valid UTF-8"},
      {handle_script_set, R"({"source": "example"})", "-32602 example scripts are read-only"},
      {handle_script_set, R"({"content": "x"})", "-32602 missing 'rel_path'"},
      {handle_script_set, R"({"rel_path": "a.rhai", "content": 1})", "-32602 missing 'content'"},
      {handle_script_set, R"({"rel_path": "out/new.rhai", "content": ""})", "-32602 invalid path"},
      {handle_script_set, R"({"rel_path": "dangling.rhai", "content": ""})", "-32602 invalid path"},
      {handle_script_set, R"({"rel_path": ".", "content": ""})", "-32603 Is a directory (os error 21)"},
      {handle_script_delete, R"({"source": "example", "rel_path": "hello.rhai"})",
       "-32602 example scripts are read-only"},
      {handle_script_delete, "[]", "-32602 missing 'rel_path'"},
      {handle_script_delete, R"({"rel_path": ""})", "-32602 invalid path"},
      {handle_script_delete, R"({"rel_path": "./."})", "-32602 invalid path"},
      {handle_script_delete, R"({"rel_path": "out/secret"})", "-32602 invalid path"},
      {handle_script_delete, R"({"rel_path": "gone.rhai"})", "-32603 No such file or directory (os error 2)"},
      {handle_script_run, R"({"rel_path": "../x.rhai"})", "-32602 invalid path"},
  };
  // A bystander: the delete rows with "" and "./." name the scripts folder itself, and this file's
  // survival shows that the folder was not emptied.
  put("keep.rhai");
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the file can be read but is not valid
  // text.
  put("bad.rhai", "\xc3");
  fs::create_directories(home_ / "outside");
  std::ofstream(home_ / "outside" / "secret") << "private";
  // The path "out/secret" contains no dot-dot; it leaves the scripts folder only through this
  // link.
  fs::create_directory_symlink(home_ / "outside", root_ / "out");
  // The target is never created. A write that followed the link would create "planted" outside the
  // scripts folder, which is checked below.
  fs::create_symlink(home_ / "outside" / "planted", root_ / "dangling.rhai");
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.handler, c.params)), c.error) << c.params;

  EXPECT_TRUE(fs::exists(root_ / "keep.rhai"));
  EXPECT_FALSE(fs::exists(home_ / "outside" / "new.rhai"));
  EXPECT_FALSE(fs::exists(home_ / "outside" / "planted"));
  EXPECT_EQ(read(home_ / "outside" / "secret"), "private");
  EXPECT_TRUE(actions().empty());  // nothing failed scanned

  // Without an examples folder even a plain name is an invalid path, not a missing file.
  no_examples();
  EXPECT_EQ(error_of(call(handle_script_run, R"({"rel_path": "a.rhai", "source": "example"})")),
            "-32602 invalid path");
  EXPECT_EQ(error_of(call(handle_script_get, R"({"rel_path": "hello.rhai", "source": "example"})")),
            "-32602 invalid path");
}

TEST_F(ScriptRpc, WritesReadsAndDeletesThroughTheScanner) {
  // The name is normalised on writing: "New Dir/My Script.rhai" is stored as
  // new_dir/my_script.rhai, so later calls use the stored form. No scan is requested, yet the
  // action exists at once.
  auto set =
      call(handle_script_set, R"({"rel_path": "New Dir/My Script.rhai", "content": "// META: interval: 1"})");
  ASSERT_EQ(error_of(set), R"(ok: {"ok":true})");
  EXPECT_TRUE(fs::exists(root_ / "new_dir" / "my_script.rhai"));
  EXPECT_EQ(actions(), std::vector<std::string>{"startup.new_dir.my_script"});

  // A source other than "example" reads the user's scripts and is echoed back unchanged.
  EXPECT_EQ(error_of(call(handle_script_get, R"({"rel_path": "new_dir/my_script.rhai", "source": "other"})")),
            R"(ok: {"content":"// META: interval: 1","rel_path":"new_dir/my_script.rhai","source":"other"})");
  EXPECT_EQ(error_of(call(handle_script_get, R"({"rel_path": "hello.rhai", "source": "example"})")),
            R"(ok: {"content":"print(\"hi\");","rel_path":"hello.rhai","source":"example"})");

  // These two files are placed without a handler, so the explicit scan has to find them: with
  // my_script that makes three actions.
  put("new_dir/other.rhai");
  put("top.rhai");
  ASSERT_TRUE(call(handle_script_scan, "{}"));
  EXPECT_EQ(actions().size(), 3u);

  // A link goes, not what it leads to.
  fs::create_directory_symlink(root_ / "new_dir", root_ / "link");
  // The trailing "/." would resolve through the link to new_dir; the delete has to act on the link
  // itself.
  ASSERT_TRUE(call(handle_script_delete, R"({"rel_path": "link/."})"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::exists(root_ / "new_dir" / "other.rhai"));

  // Removing a folder also removes the actions of the scripts in it, so only startup.top is left.
  ASSERT_TRUE(call(handle_script_delete, R"({"rel_path": "new_dir"})"));
  EXPECT_FALSE(fs::exists(root_ / "new_dir"));
  EXPECT_EQ(actions(), std::vector<std::string>{"startup.top"});
  ASSERT_TRUE(call(handle_script_delete, R"({"rel_path": "top.rhai"})"));
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(ScriptRpc, RunCreatesAPendingJobInTheScriptsContext) {
  auto ran = call(handle_script_run, R"({"rel_path": "tools/build.rhai"})");
  ASSERT_TRUE(ran) << error_of(ran);
  EXPECT_EQ(ran->at("ok"), true);
  // The lookup has two layers, the outer for the call and the inner for the row, hence the double
  // check and the double dereference.
  const auto id = ran->at("job_id").get<std::uint32_t>();
  auto job = db_->jobs.get(id);
  ASSERT_TRUE(job && *job);
  const Job& j = **job;
  EXPECT_EQ(j.context_name, "scripts");
  // The action name comes from the path: slashes become dots, the extension goes and "startup." is
  // put in front.
  EXPECT_EQ(j.action, "startup.tools.build");
  EXPECT_EQ(j.description, "Run: tools/build.rhai");
  EXPECT_EQ(j.script, "zelk_do " + root_.string() + "/tools/build.rhai");
  EXPECT_EQ(j.spec.name, "startup.tools.build");
  EXPECT_EQ(j.spec.script, j.script);
  EXPECT_EQ(j.spec.interpreter, Interpreter::Exec);
  EXPECT_EQ(j.phase, JobStatus::Pending);
  EXPECT_EQ(j.tags, (std::vector<std::string>{"manual", "script"}));
  EXPECT_GT(j.created_at, 0u);

  auto example = call(handle_script_run, R"({"rel_path": "sub/two.rhai", "source": "example"})");
  ASSERT_TRUE(example);
  EXPECT_EQ((*db_->jobs.get(example->at("job_id").get<std::uint32_t>()))->script,
            "zelk_do " + examples_.string() + "/sub/two.rhai");
}

// What the scripts folder holds runs as the daemon's user: a script on a way that another user can
// change is neither read nor run, as the scanner leaves it alone; a sticky folder is safe.
TEST_F(ScriptRpc, AScriptOnAWayOthersCanChangeIsNeitherReadNorRun) {
  fs::create_directories(root_ / "tools");
  std::ofstream(root_ / "tools" / "build.rhai") << "1";
  const char* script = R"({"rel_path": "tools/build.rhai"})";
  // First the script's own folder, then the root above it: each folder on the way counts, and the
  // error names the one at fault.
  for (const fs::path& folder : {root_ / "tools", root_}) {
    fs::permissions(folder, fs::perms::all);
    const std::string unsafe =
        "-32602 unsafe folder " + folder.string() + ": writable by others and not sticky";
    EXPECT_EQ(error_of(call(handle_script_get, script)), unsafe);
    EXPECT_EQ(error_of(call(handle_script_run, script)), unsafe);
    // With the sticky bit, other users cannot rename or remove entries they do not own, so the
    // same open mode is accepted.
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_TRUE(call(handle_script_get, script)) << folder;
    // Back to 0755, so that the next round tests the root alone and the final run passes.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  EXPECT_TRUE(call(handle_script_run, script));
}

TEST_F(ScriptRpc, ListsFoldersBeforeTheirContentInByteOrder) {
  no_examples();
  EXPECT_EQ(json::dump(*call(handle_script_list, "{}")), R"({"scripts":[]})");

  // Siblings sort by byte, so "Upper.rhai" (U is 0x55) precedes "a" (0x61), and the content of "a"
  // comes before "b.rhai". The text file and the .meta entries are not listed.
  put("b.rhai");
  put("a/z.rhai");
  put("a/notes.txt");
  put(".meta", "[]");
  put(".meta.linked/a%2Fb", "[]");
  put("Upper.rhai");
  // A link back to the root is listed as a folder but not entered; following it would never end.
  fs::create_directory_symlink(root_, root_ / "a" / "loop");
  EXPECT_EQ(
      json::dump(*call(handle_script_list, "{}")),
      R"({"scripts":[)"
      R"({"action_name":"startup.Upper","kind":"file","name":"Upper.rhai","rel_path":"Upper.rhai","source":"user"},)"
      R"({"kind":"dir","name":"a","rel_path":"a","source":"user"},)"
      R"({"kind":"dir","name":"loop","rel_path":"a/loop","source":"user"},)"
      R"({"action_name":"startup.a.z","kind":"file","name":"z.rhai","rel_path":"a/z.rhai","source":"user"},)"
      R"({"action_name":"startup.b","kind":"file","name":"b.rhai","rel_path":"b.rhai","source":"user"}]})");

  // The five user entries keep indexes 0 to 4; the examples follow with hello.rhai at 5, sub at 6
  // and sub/two.rhai at 7.
  env::set("ZELK_PROC_EXAMPLES_DIR", examples_.string());
  const auto listed = *call(handle_script_list, "{}");
  const auto& all = listed.at("scripts");
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(
      json::dump(all[5]),
      R"({"action_name":"startup.hello","kind":"file","name":"hello.rhai","rel_path":"hello.rhai","source":"example"})");
  EXPECT_EQ(all[7].at("rel_path"), "sub/two.rhai");
}

}  // namespace
}  // namespace zelk::rpc
