// Requests that must do no more than they say, and places that must stay the daemon user's: bulk
// filters that do not read, error replies after which nothing has changed, starts that race, the
// modes of what the daemon makes under a permissive umask, and scripts of a linked folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr uid_t kOther = 54321;  // no account has it

// A job of `context` that runs until it is stopped; gives its id once it runs.
std::uint32_t running_job(const Daemon& daemon, const std::string& context, const std::string& name) {
  const auto id = daemon.create_job({{"context", context}, {"spec", action(daemon, name, "sleep 300")}});
  daemon.wait_job(id, {"running"});
  return id;
}

std::string phase(const Daemon& daemon, std::uint32_t id) {
  const auto job = daemon.result("job.get", {{"id", id}});
  return job.is_object() ? job["phase"].get<std::string>() : "";
}

void set_service(const Daemon& daemon, const std::string& name, const std::vector<std::string>& actions) {
  daemon.result(
      "service.set",
      {{"config", {{"context_name", "core"}, {"service", {{"name", name}, {"actions", actions}}}}}});
}

// Whether a process of user `uid` could create a file in `folder` or write to the file at `file`.
bool writable_by(uid_t uid, const std::string& path, bool folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = folder ? ::open((path + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)
                          : ::open(path.c_str(), O_WRONLY | O_APPEND);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Guards, ACancelBulkFilterWithAnUnknownKeyCancelsNothing) {
  Daemon daemon;
  const auto a = running_job(daemon, "ctxA", "bulk_a");
  const auto b = running_job(daemon, "ctxB", "bulk_b");
  for (const auto& [key, value] :
       {std::pair{"context", "ctxA"}, {"Phase", "pending"}, {"service_name", "ctxA"}}) {
    const auto reply = daemon.call("job.cancel_bulk", {{"filter", {{key, value}}}});
    EXPECT_EQ(reply["error"]["code"], -32602) << json::dump(reply);
    EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr(std::string("`") + key + "`"));
  }
  EXPECT_EQ(phase(daemon, a), "running");
  EXPECT_EQ(phase(daemon, b), "running");
  EXPECT_THAT(daemon.processes("bulk_b"), SizeIs(1));

  // A filter that reads in full still cancels what it names, and only that.
  EXPECT_EQ(daemon.result("job.cancel_bulk", {{"filter", {{"context_name", "ctxA"}}}})["cancelled"], 1);
  EXPECT_EQ(phase(daemon, a), "cancelled");
  EXPECT_EQ(phase(daemon, b), "running");
}

TEST(Guards, AnErrorReplyLeavesTheJobsRunning) {
  Daemon daemon;
  // An ad-hoc job that carries a name no action has.
  const auto ghost = running_job(daemon, "core", "ghost");
  const auto deleted = daemon.call("action.delete", {{"name", "ghost"}});
  EXPECT_EQ(deleted["error"]["message"], "action 'ghost' not found in context 'core'") << json::dump(deleted);
  EXPECT_EQ(phase(daemon, ghost), "running");
  EXPECT_THAT(daemon.processes("ghost"), SizeIs(1));

  // A service whose definition gained an action that does not exist.
  daemon.result("action.set", {{"spec", action(daemon, "g1", "sleep 300", {{"is_process", true}})}});
  set_service(daemon, "broken", {"g1"});
  const auto job = daemon.result("service.start", {{"name", "broken"}})["job_id"].get<std::uint32_t>();
  daemon.wait_job(job, {"running"});
  set_service(daemon, "broken", {"g1", "missing"});
  for (const char* method : {"service.start", "service.restart"}) {
    const auto reply = daemon.call(method, {{"name", "broken"}});
    EXPECT_EQ(reply["error"]["message"], "action 'missing' not found in context 'core'") << method;
    EXPECT_EQ(phase(daemon, job), "running") << method;
    EXPECT_THAT(daemon.processes("g1"), SizeIs(1)) << method;
  }
}

// Two deletes of one action at once: whichever finds the action does its part of the work and says
// so, so the replies add up to every job, and an error reply has touched nothing.
TEST(Guards, ConcurrentDeletesOfAnActionAddUpToItsJobs) {
  Daemon daemon;
  daemon.result("action.set", {{"spec", action(daemon, "pair", "sleep 300")}});
  for (int n = 0; n < 4; ++n) running_job(daemon, "core", "pair");
  const std::string request = daemon.home() + "/delete.json";
  std::ofstream(request) << R"({"jsonrpc":"2.0","id":1,"method":"action.delete","params":{"name":"pair"}})";
  const std::string curl = "curl -sS --max-time 60 --unix-socket '" + daemon.socket() +
                           "' -H 'Content-Type: application/json' --data-binary @'" + request +
                           "' http://zelk/rpc";
  run_command(curl + " >'" + daemon.home() + "/r1' & " + curl + " >'" + daemon.home() + "/r2' & wait");
  std::uint64_t deleted = 0;
  for (const char* name : {"/r1", "/r2"}) {
    std::ifstream in(daemon.home() + name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto reply = json::parse_value(text);
    ASSERT_TRUE(reply) << text;
    if (reply->contains("result")) deleted += (*reply)["result"]["deleted_jobs"].get<std::uint64_t>();
  }
  EXPECT_EQ(deleted, 4u);
  EXPECT_THAT(daemon.processes("pair"), IsEmpty());
}

TEST(Guards, ConcurrentStartsLeaveOneProcessAndNoJobOrRunThatNeverEnds) {
  Daemon daemon;
  daemon.result("action.set", {{"spec", action(daemon, "burst", "sleep 300", {{"is_process", true}})}});
  set_service(daemon, "burst", {"burst"});
  const std::string request = daemon.home() + "/start.json";
  std::ofstream(request) << R"({"jsonrpc":"2.0","id":1,"method":"service.start","params":{"name":"burst"}})";
  run_command("for i in $(seq 50); do curl -sS --max-time 60 --unix-socket '" + daemon.socket() +
              "' -H 'Content-Type: application/json' --data-binary @'" + request +
              "' http://zelk/rpc >/dev/null & done; wait");

  Json stats;
  EXPECT_TRUE(eventually([&] {
    stats = daemon.result("job.stats");
    return stats["pending"] == 0 && stats["running"] == 1 && daemon.processes("burst").size() == 1;
  })) << json::dump(stats);
  EXPECT_EQ(stats["total"], 50) << json::dump(stats);
  EXPECT_EQ(stats["retrying"], 0) << json::dump(stats);

  // Every run but the one that runs has ended.
  Json runs;
  EXPECT_TRUE(eventually([&] {
    runs = daemon.result("run.list", {{"limit", 100}, {"include_archived", true}});
    int open = 0;
    for (const auto& run : runs["runs"])
      open += run["status"] != "ok" && run["status"] != "error" && run["status"] != "halted";
    return open == 1;
  })) << json::dump(runs);
  EXPECT_THAT(runs["runs"], SizeIs(50));
}

// Under umask 0 the daemon's own folders and files are still closed to others, while its jobs get
// the umask it was started with.
TEST(Guards, WhatTheDaemonMakesIsClosedToOthersWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  const mode_t old = ::umask(0);
  Daemon daemon;
  ::umask(old);
  const auto id = daemon.create_job({{"spec", action(daemon, "mask", "umask; echo logged")}});
  daemon.wait_job(id);
  EXPECT_THAT(daemon.wait_lines(id, 2), ::testing::UnorderedElementsAre("stdout: 0000", "stdout: logged"));
  ASSERT_TRUE(eventually([&] { return fs::exists(daemon.home() + "/zelk/cfg/proc"); }));
  ::chmod(daemon.home().c_str(), 0711);

  for (const char* folder : {"zelk", "zelk/cfg", "zelk/cfg/proc", "zelk/var", "zelk/var/logs"}) {
    const std::string path = daemon.home() + "/" + folder;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0022, 0u) << folder << " mode " << std::oct << (st.st_mode & 07777);
    ::chmod(path.c_str(), st.st_mode | 0001);  // let the other user walk in, as a home may
    EXPECT_FALSE(writable_by(kOther, path, true)) << folder;
  }
  std::vector<std::string> logs;
  for (const auto& entry : fs::recursive_directory_iterator(daemon.home() + "/zelk/var/logs"))
    if (entry.is_regular_file()) logs.push_back(entry.path().string());
  ASSERT_THAT(logs, ::testing::Not(IsEmpty()));
  for (const auto& file : logs) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    EXPECT_FALSE(writable_by(kOther, file, false)) << file;
  }
}

TEST(Guards, AUriParameterCannotLendTheDatabaseAnotherFilesMode) {
  char tmpl[] = "/tmp/zelk-e2e-modeof-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out =
      run_command("HOME='" + dir + "' ZELK_SOCKET_DIR='" + dir + "/s' timeout 20 " + ZELK_BINARY +
                  " --db-path 'file:" + dir + "/x.db?modeof=/etc/passwd' 2>&1; echo \"exit=$?\"");
  EXPECT_THAT(out, HasSubstr("Error: "));
  EXPECT_THAT(out, HasSubstr("modeof"));
  EXPECT_THAT(out, HasSubstr("exit=1"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(dir + "/x.db" + suffix)) << suffix;
  fs::remove_all(dir);
}

// A folder linked in from elsewhere: its scripts are listed, and reached under the listed names.
TEST(Guards, TheScriptsOfALinkedFolderAreReadAndRun) {
  Daemon daemon;
  const std::string project = daemon.home() + "/project";
  fs::create_directories(project);
  fs::create_directories(daemon.home() + "/zelk/cfg/proc");
  std::ofstream(project + "/hello.rhai") << "print(\"from the linked folder\");\n";
  fs::create_directory_symlink(project, daemon.home() + "/zelk/cfg/proc/linked");

  const auto listed = daemon.result("script.list")["scripts"];
  bool found = false;
  for (const auto& script : listed) found |= script["rel_path"] == "linked/hello.rhai";
  EXPECT_TRUE(found) << json::dump(listed);
  EXPECT_EQ(daemon.result("script.get", {{"rel_path", "linked/hello.rhai"}})["content"],
            "print(\"from the linked folder\");\n");
  const auto run = daemon.result("script.run", {{"rel_path", "linked/hello.rhai"}});
  ASSERT_TRUE(run.contains("job_id")) << json::dump(run);
  const auto job = daemon.result("job.get", {{"id", run["job_id"]}});
  EXPECT_EQ(job["script"], "zelk_do " + daemon.home() + "/zelk/cfg/proc/linked/hello.rhai");

  // Writing still stays inside the scripts folder.
  const auto set = daemon.call("script.set", {{"rel_path", "linked/new.rhai"}, {"content", "x"}});
  EXPECT_EQ(set["error"]["message"], "invalid path") << json::dump(set);
  EXPECT_FALSE(fs::exists(project + "/new.rhai"));
}

}  // namespace
}  // namespace zelk::test
