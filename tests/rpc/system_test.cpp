/*
 * Tests the system methods against real processes, a real database file and real Unix sockets. The
 * fixture's helpers store jobs with the pids of processes that the test starts, and lay out socket
 * folders by hand. The tests then read the statistics or wipe everything, and check the counts in
 * the reply as well as how the processes ended and which files remain. Socket sweeping is tested
 * both through the wipe and by calling it directly; the last test makes the wipe fail.
 */
#include "rpc/system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/sqlite.hpp"
#include "fixture.hpp"
#include "json/writer.hpp"
#include "os/spawn.hpp"
#include "os/tree.hpp"
#include "support/log_capture.hpp"
#include "support/tree_exit.hpp"

namespace zelk::rpc {
namespace {

namespace fs = std::filesystem;
using testing::RpcTest;

struct SystemRpc : RpcTest {
  // A sleep under a name of this test's own, so that no other process can be mistaken for it.
  fs::path sleeper() {
    const fs::path link = home_.path() / ("zw" + std::to_string(::getpid()) + "s");
    // Looks at the link itself, so a second call in the same test reuses it; creating an existing
    // link would throw.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink("/usr/bin/sleep", link);
    return link;
  }
  // Starts a program with its output discarded. The caller keeps the Child, both for the pid to
  // store in a job and to wait for the process later.
  os::Child start(std::string program, std::vector<std::string> args = {}) {
    os::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.out = command.err = os::Stdio::null();
    auto child = os::spawn(command);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
  }
  std::uint32_t save_job(JobStatus phase, std::optional<std::uint32_t> pid = std::nullopt) {
    Job job;
    job.phase = phase;
    job.pid = pid;
    // Gives each job a later creation time than the one before: 1001, 1002 and so on.
    job.created_at = ++clock_;
    return *app_.db->jobs.save(job);
  }
  void save_service(const std::string& context, const std::string& name,
                    std::vector<std::string> actions = {}) {
    ServiceConfig config;
    config.context_name = context;
    config.service.name = name;
    config.service.actions = std::move(actions);
    ASSERT_TRUE(app_.db->services.upsert(config));
  }
  void save_action(const std::string& name) {
    ActionSpec action;
    action.name = name;
    action.script = "true";
    ASSERT_TRUE(app_.db->actions.upsert("core", action));
  }
  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  // A Unix socket bound at `path`, reached through a descriptor of its folder so that a path too
  // long for a socket address works too.
  static os::Fd bound_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Has to stay open until the bind is done, because the /proc/self/fd path below exists only as
    // long as the descriptor does.
    const os::Fd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    // The address was zeroed and one byte is held back, so the copied path keeps its terminating
    // zero.
    at.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    return fd;
  }
  // A socket file that nothing listens on any more, as a service that died leaves it (the daemon's
  // own socket too, when nothing else is to be shown of it).
  static void bind_socket(const fs::path& path) { bound_socket(path); }
  // A socket that accepts connections while the descriptor lives.
  static os::Fd listen_socket(const fs::path& path) {
    os::Fd fd = bound_socket(path);
    // No accept call is needed: the kernel completes a connection while the queue has room, so a
    // probe finds the socket live.
    EXPECT_EQ(::listen(fd.get(), 4), 0) << path;
    return fd;
  }

  std::uint64_t clock_ = 1000;
};

TEST_F(SystemRpc, StatsSumOnlyTheLiveProcessesOfRunningJobs) {
  // The same name in two contexts makes two services in the count.
  save_service("core", "web");
  save_service("other", "web");
  save_job(JobStatus::Succeeded);
  auto idle = result("system.stats");
  // Together with the size check this fixes the exact set of members: these eleven and no others.
  for (const char* key : {"cpu_percent", "job_stats", "managed_cpu_percent", "managed_memory_bytes",
                          "memory_total_bytes", "memory_used_bytes", "network_rx_bytes", "network_tx_bytes",
                          "process_count", "server_memory_bytes", "service_count"})
    EXPECT_TRUE(idle.contains(key)) << key;
  EXPECT_EQ(idle.size(), 11u);
  EXPECT_EQ(idle["service_count"], 2);
  EXPECT_EQ(
      json::dump(idle["job_stats"]),
      R"({"cancelled":0,"failed":0,"pending":0,"retrying":0,"running":0,"succeeded":1,"total":1,"waiting":0})");
  EXPECT_EQ(idle["managed_cpu_percent"], 0.0);
  EXPECT_EQ(idle["managed_memory_bytes"], 0);
  EXPECT_GT(idle["memory_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(idle["server_memory_bytes"].get<std::uint64_t>(), 0u);

  // The process has ended and been waited for, so its job is still marked Running but has no live
  // process behind it and adds no memory.
  auto gone = start("/usr/bin/true");
  ASSERT_TRUE(gone.wait());
  save_job(JobStatus::Running, gone.pid());
  EXPECT_EQ(result("system.stats")["managed_memory_bytes"], 0);

  auto live = start(sleeper().string(), {"300"});
  // A retrying job that has a live process counts as managed, just as a running one does.
  save_job(JobStatus::Retrying, live.pid());
  EXPECT_GT(result("system.stats")["managed_memory_bytes"].get<std::uint64_t>(), 0u);
  ::kill(static_cast<pid_t>(live.pid()), SIGKILL);
  ASSERT_TRUE(live.wait());
}

TEST_F(SystemRpc, PrepareRestartNamesTheDatabaseAndTouchesNothing) {
  // Compared with the time after the call, which shows that preparing a restart does not write the
  // database file.
  const auto before = fs::last_write_time(app_.db->path);
  EXPECT_EQ(result("system.prepare_restart"), (Json{{"ready", true}, {"state_path", app_.db->path}}));
  EXPECT_EQ(fs::last_write_time(app_.db->path), before);
  EXPECT_EQ(json::dump(result("system.reboot")), R"({"ok":true})");
}

TEST_F(SystemRpc, WipeKillsEveryJobTreeAndDeletesEverythingButSecrets) {
  auto lone = start(sleeper().string(), {"300"});
  // The shell starts the sleep in the background and waits, which gives a tree of two processes of
  // which only the parent's pid is stored.
  auto parent = start("/bin/sh", {"-c", sleeper().string() + " 300 & wait"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The shell needs a moment to start its child. A wipe before that could find two processes
  // instead of three, so this polls for up to five seconds.
  while (os::process_descendants(parent.pid()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(os::process_descendants(parent.pid()).size(), 1u);

  for (const char* name : {"a", "b", "c"}) save_action(name);
  save_service("core", "s1");
  save_service("core", "s2");
  const auto j1 = save_job(JobStatus::Running, lone.pid());
  const auto j2 = save_job(JobStatus::Retrying, parent.pid());
  const auto j3 = save_job(JobStatus::Pending);
  save_job(JobStatus::Failed);
  save_job(JobStatus::Succeeded);
  RunRecord run;
  // j3 is in both runs, so the two runs have 3 + 1 = 4 memberships, which count as rows of their
  // own.
  run.jobs = {j1, j2, j3};
  ASSERT_TRUE(app_.db->runs.insert(run));
  run.jobs = {j3};
  ASSERT_TRUE(app_.db->runs.insert(run));
  Secret secret;
  secret.context_name = "core";
  secret.key = "API_KEY";
  secret.value = "v";
  ASSERT_TRUE(app_.db->secrets.upsert(secret));

  const auto began = std::chrono::steady_clock::now();
  // 3 actions, 2 services, 5 jobs, 2 runs and 4 memberships; both trees' three processes.
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":3,"rows_deleted":16,"sockets_swept":0})");
  // The wipe holds a pause of at least 600 ms, also when there is nothing to kill, as the second
  // call below shows.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
  // Ended by SIGTERM: the sleep went at the polite signal.
  EXPECT_EQ(*lone.wait(), (os::ExitStatus{true, SIGTERM}));
  EXPECT_TRUE(zelk::testing::ended_with_its_tree(*parent.wait(), SIGTERM));

  // A successful wipe lifts the drain again, so the saves below are accepted.
  EXPECT_FALSE(app_.db->is_draining());
  EXPECT_EQ(app_.db->secrets.get("core", "API_KEY")->value().value, "v");
  EXPECT_EQ(result("system.stats")["job_stats"]["total"], 0);
  EXPECT_EQ(result("system.stats")["service_count"], 0);
  EXPECT_TRUE(app_.db->actions.list(std::nullopt)->empty());
  // Ids start again from 1 after a wipe, for jobs and for runs.
  EXPECT_EQ(save_job(JobStatus::Pending), 1u);
  EXPECT_EQ(*app_.db->runs.insert(RunRecord{}), 1u);

  // Nothing left to kill; the pause still comes.
  const auto again = std::chrono::steady_clock::now();
  // The two rows are the job and the run saved just above.
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":0,"rows_deleted":2,"sockets_swept":0})");
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(600));
}

TEST_F(SystemRpc, SweepRemovesStaleSocketsAndNeverTheDaemonsOwn) {
  const fs::path dir = sockets();
  bind_socket(dir / "zelk_proc" / "rpc.sock");
  // Stays although it is only a leftover file: the zelk_proc folder is passed over as a whole.
  touch(dir / "zelk_proc" / "old.sock");
  touch(dir / "old" / "a.sock");
  touch(dir / "old" / "b.sock");
  touch(dir / "keep" / "c.sock");
  touch(dir / "keep" / ".ready");
  touch(dir / "stale.sock");
  // A name that consists of the suffix alone still counts as a socket name.
  touch(dir / ".sock");
  bind_socket(dir / "live.sock");
  touch(dir / "notes.txt");
  // An empty folder is removed too, but sockets_swept counts only the entries in files, so it does
  // not add to the 5.
  fs::create_directories(dir / "empty");
  // A link is kept even though its target is swept, which leaves it dangling; the checks below
  // therefore look at the link itself.
  fs::create_symlink(dir / "stale.sock", dir / "link.sock");
  // The daemon started with --socket elsewhere under the folder.
  bind_socket(dir / "custom" / "daemon.sock");
  // The same file written with a detour through "..", so comparing the path as plain text would
  // not recognise the daemon's own socket.
  app_.socket_path = (dir / "custom" / ".." / "custom" / "daemon.sock").string();
  // a.sock, b.sock, c.sock, stale.sock and .sock.
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":0,"rows_deleted":0,"sockets_swept":5})");
  for (const char* kept : {"zelk_proc/rpc.sock", "zelk_proc/old.sock", "keep/.ready", "live.sock",
                           "notes.txt", "link.sock", "custom/daemon.sock"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  for (const char* gone : {"old", "keep/c.sock", "stale.sock", ".sock", "empty"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
}

TEST_F(SystemRpc, SweepKeepsTheFoldersOfLiveNames) {
  const fs::path dir = sockets();
  touch(dir / "web" / "x.sock");
  touch(dir / "gone" / "y.sock");
  bind_socket(dir / "gone" / "daemon.sock");
  // Called directly with the names to keep. The folder "web" is left alone by name; "gone" is
  // entered, where only y.sock goes and the given daemon socket stays.
  EXPECT_EQ(sweep_orphan_sockets(dir, {"zelk_proc", "web"}, (dir / "gone" / "daemon.sock").string()).removed,
            1u);
  EXPECT_TRUE(fs::exists(dir / "web" / "x.sock"));
  EXPECT_TRUE(fs::exists(dir / "gone" / "daemon.sock"));
  EXPECT_FALSE(fs::exists(dir / "gone" / "y.sock"));
}

// In a shared socket folder what other users own is theirs: neither removed nor entered.
TEST_F(SystemRpc, SweepLeavesWhatOtherUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t other = 54321;
  const fs::path dir = sockets();
  touch(dir / "theirs.sock");
  touch(dir / "their_folder" / "x.sock");
  fs::create_directories(dir / "their_empty");
  touch(dir / "ours" / "y.sock");
  touch(dir / "ours" / "their.sock");
  // Ownership is handed over only after all entries exist. lchown changes the entry itself and
  // does not follow a link.
  for (const char* given : {"theirs.sock", "their_folder", "their_empty", "ours/their.sock"})
    ASSERT_EQ(::lchown((dir / given).c_str(), other, other), 0) << given;
  // The one removal is ours/y.sock. The folder "ours" has to stay, as their.sock is still in it.
  EXPECT_EQ(sweep_orphan_sockets(dir, {"zelk_proc"}, "").removed, 1u);
  for (const char* kept : {"theirs.sock", "their_folder/x.sock", "their_empty", "ours/their.sock"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  EXPECT_FALSE(fs::exists(dir / "ours" / "y.sock"));
}

// A socket that something accepts connections on belongs to a live neighbour, whatever its
// folder; only one whose connection is refused is left over. The log counts the live ones apart.
TEST_F(SystemRpc, SweepLeavesSocketsThatAcceptConnections) {
  const fs::path dir = sockets();
  const std::string deep(120, 'd');  // longer than a socket address can hold
  // Holds the descriptors until the test ends. Once they were closed, connections would be refused
  // and these sockets would count as left over.
  std::vector<os::Fd> listeners;
  for (const auto& live :
       {dir / "zelk_aibroker" / "rpc.sock", dir / "mixed" / "live.sock", dir / deep / "l.sock"})
    listeners.push_back(listen_socket(live));
  for (const auto& stale : {dir / "mixed" / "stale.sock", dir / deep / "s.sock", dir / "gone" / "old.sock"})
    bind_socket(stale);
  zelk::testing::LogCapture log;
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":0,"rows_deleted":0,"sockets_swept":3})");
  for (const auto& kept :
       {dir / "zelk_aibroker" / "rpc.sock", dir / "mixed" / "live.sock", dir / deep / "l.sock"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  // "gone" is removed once its only socket is swept, while "mixed" stays because live.sock is
  // still in it.
  for (const auto& gone : {dir / "mixed" / "stale.sock", dir / deep / "s.sock", dir / "gone"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_EQ(log.count("system.wipe_all complete", "sockets_swept=3", "sockets_live=3"), 1) << log.text();
}

TEST_F(SystemRpc, AMissingSocketFolderSweepsNothing) {
  // Makes sure that the fixture has not created the folder, as otherwise the test would only sweep
  // an empty one.
  ASSERT_FALSE(fs::exists(sockets()));
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":0,"rows_deleted":0,"sockets_swept":0})");
}

TEST_F(SystemRpc, AFailedWipeKeepsTheRowsAndTheDrain) {
  save_job(JobStatus::Pending);
  touch(sockets() / "stale.sock");
  // A second connection to the same database file, used to plant a trigger that aborts each delete
  // from jobs.
  auto conn = db::sql::Connection::open(app_.db->path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->exec("CREATE TRIGGER keep_jobs BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  EXPECT_EQ(failure("system.wipe_all", "null"), "-32603 Database error: kept");
  // The drain stays on after a failed wipe; only the successful retry below lifts it.
  EXPECT_TRUE(app_.db->is_draining());
  EXPECT_EQ(result("system.stats")["job_stats"]["total"], 1);
  EXPECT_TRUE(fs::exists(sockets() / "stale.sock"));  // no sweep after a failure

  ASSERT_TRUE(conn->exec("DROP TRIGGER keep_jobs"));
  // The retry does the whole work: it deletes the one job and sweeps the socket that the failed
  // call had left.
  EXPECT_EQ(json::dump(result("system.wipe_all")),
            R"({"ok":true,"pids_killed":0,"rows_deleted":1,"sockets_swept":1})");
  EXPECT_FALSE(app_.db->is_draining());
}

}  // namespace
}  // namespace zelk::rpc
