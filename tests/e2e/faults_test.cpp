// The daemon under faults: killed at random moments, cancels racing the other ends of a job, a full
// disk and a small descriptor limit, wrong parameters to every method, mangled HTTP and clients
// that stall or vanish. Each drill checks what must hold afterwards: no acknowledged job lost, no
// job running without a process, no process left behind, no descriptor leaked, the daemon up.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/daemon.hpp"
#include "support/stranger.hpp"
#include "support/temp_dir.hpp"

namespace zelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the daemon's descriptors lead to, less the /proc files its process sampler keeps open for
// every process of the machine, whose number follows what other programs start.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    auto target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!target.starts_with("/proc/")) targets.push_back(std::move(target));
  }
  return targets;
}

std::size_t open_descriptors(pid_t pid) { return descriptor_targets(pid).size(); }

// A zombie that nobody reaps (a job's shell once the daemon that started it was killed) is gone.
bool alive(pid_t pid) {
  const auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return pid > 0 && state != std::string::npos && stat[state + 2] != 'Z';
}

std::string database(const Daemon& daemon) { return daemon.home() + "/zelk/var/zelk_proc.db"; }

// The first column of each row of `sql` run on the stopped daemon's store.
std::vector<std::string> query(const Daemon& daemon, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database(daemon).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

// The jobs the daemon lists as running whose process is gone.
std::vector<std::string> running_without_process(const Daemon& daemon) {
  std::vector<std::string> found;
  auto listed = daemon.result("job.list", {{"filter", {{"phase", "running"}, {"limit", 1000}}}});
  if (!listed.contains("jobs")) return {"job.list failed"};
  for (const auto& job : listed["jobs"]) {
    const auto full = daemon.result("job.get", {{"id", job["id"]}});
    if (!full.contains("pid") || !alive(full["pid"].get<pid_t>())) found.push_back(json::dump(full));
  }
  return found;
}

// A connection to the daemon's socket that the test drives byte by byte.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the daemon writes until it closes the connection or goes quiet for five seconds.
  std::string receive_all() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // One reply read by its Content-Length; "" when the connection closes before it is whole.
  std::string receive_reply() const {
    while (true) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = pending_.find("Content-Length: ");
        const std::size_t length = at < end ? std::stoul(pending_.substr(at + 16)) : 0;
        if (pending_.size() >= end + 4 + length) {
          std::string body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          return body;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  mutable std::string pending_;
  int fd_;
  bool connected_ = false;
};

// A request on a kept-alive connection; gives the reply's body, or "" once the daemon closes it.
std::string post(const RawClient& client, const std::string& body) {
  client.send("POST /rpc HTTP/1.1\r\nHost: zelk\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.receive_reply();
}

// Kills the daemon with SIGKILL at a seeded random moment while jobs are created and run, three
// times over one store.
TEST(Faults, KillNineLosesNoAcknowledgedJob) {
  Daemon daemon;
  std::mt19937 random(20240917);
  std::vector<std::uint32_t> acknowledged;
  for (int round = 0; round < 3; ++round) {
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(600, 1100)(random));
    const pid_t pid = daemon.pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    for (int n = 0;; ++n) {
      const std::string name = "r" + std::to_string(round) + "n" + std::to_string(n);
      // Some end at once, some run on across the kill, some fail and retry.
      const std::string script = n % 3 == 0 ? "echo " + name : n % 3 == 1 ? "sleep 2" : "exit 1";
      auto reply = daemon.call(
          "job.create", {{"spec", action(daemon, name, script, {{"retry_policy", {{"max_attempts", 1}}}})}});
      if (!reply.contains("result")) break;
      acknowledged.push_back(reply["result"]["id"].get<std::uint32_t>());
    }
    killer.join();
    daemon.wait();
    EXPECT_EQ(query(daemon, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "round " << round;
    daemon.restart();
    for (auto id : acknowledged)
      EXPECT_TRUE(daemon.call("job.get", {{"id", id}}).contains("result")) << "job " << id << " lost";
  }
  EXPECT_GT(acknowledged.size(), 4u);
  // Jobs that ran across a kill end as their processes end, and none is left running without one.
  EXPECT_TRUE(eventually([&] { return running_without_process(daemon).empty(); }, 10s))
      << ::testing::PrintToString(running_without_process(daemon));
}

// Each cancel lands while the job is being started, between its retries, while it exits, after a
// retry request, and during a wipe or a stop; the job stays cancelled and leaves no process.
TEST(Faults, ACancelledJobStaysCancelled) {
  Daemon daemon;
  std::vector<std::pair<std::string, std::uint32_t>> jobs;
  const auto create = [&](const std::string& name, const std::string& script,
                          const Json& extra = Json::object()) {
    const auto id = daemon.create_job({{"spec", action(daemon, name, script, extra)}});
    jobs.emplace_back(name, id);
    return id;
  };
  const Json retries = {{"retry_policy", {{"max_attempts", 5}, {"delay_ms", 100}}}};
  for (int n = 0; n < 5; ++n) {
    // At dispatch: created and cancelled within the same tick or the next.
    const auto soon = create("soon" + std::to_string(n), "echo up; sleep 300");
    std::this_thread::sleep_for(std::chrono::milliseconds(n * 120));
    daemon.result("job.cancel", {{"id", soon}});
    // At exit and between retries: the job fails every 100 ms.
    const auto flaky = create("flaky" + std::to_string(n), "sleep 0.05; exit 1", retries);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + n * 40));
    daemon.result("job.cancel", {{"id", flaky}});
  }
  // A retry of a cancelled job makes a new job and leaves the old one cancelled.
  const auto retried = create("retried", "echo up; sleep 300");
  ASSERT_TRUE(daemon.wait_job(retried, {"running"}).is_object());
  daemon.result("job.cancel", {{"id", retried}});
  const auto again = daemon.result("job.retry", {{"id", retried}});
  ASSERT_TRUE(again.contains("id")) << json::dump(again);
  jobs.emplace_back("retried", again["id"].get<std::uint32_t>());
  daemon.result("job.cancel", {{"id", again["id"]}});
  std::this_thread::sleep_for(1200ms);
  for (const auto& [name, id] : jobs) {
    const auto job = daemon.result("job.get", {{"id", id}});
    EXPECT_EQ(job["phase"], "cancelled") << name << ": " << json::dump(job);
    EXPECT_THAT(daemon.processes(name), IsEmpty()) << name;
  }

  // A cancel during a wipe, and cancels during the stop.
  const auto wiped = create("wiped", "echo up; sleep 300");
  ASSERT_TRUE(daemon.wait_job(wiped, {"running"}).is_object());
  std::thread wipe([&] {
    RawClient client(daemon.socket());
    (void)post(client, R"({"jsonrpc":"2.0","id":1,"method":"system.wipe_all"})");
  });
  (void)daemon.call("job.cancel", {{"id", wiped}});
  wipe.join();
  EXPECT_THAT(daemon.processes("wiped"), IsEmpty()) << daemon.log();

  std::vector<std::uint32_t> stopping;
  for (int n = 0; n < 4; ++n)
    stopping.push_back(create("stopping" + std::to_string(n), "echo up; sleep 300"));
  for (auto id : stopping) ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  ::kill(daemon.pid(), SIGTERM);
  for (auto id : stopping) (void)daemon.call("job.cancel", {{"id", id}});
  EXPECT_EQ(daemon.wait(), 0) << daemon.log();
  for (int n = 0; n < 4; ++n) EXPECT_THAT(daemon.processes("stopping" + std::to_string(n)), IsEmpty());
  EXPECT_EQ(query(daemon, "SELECT count(*) FROM jobs WHERE phase <> 'cancelled'"),
            std::vector<std::string>{"0"});
}

// The daemon's data folder on a small file system of its own while this lives; the daemon is
// restarted on it.
struct SmallDataFolder {
  std::string path;
  bool mounted = false;
  std::string error;

  explicit SmallDataFolder(Daemon& daemon) : path(daemon.home() + "/zelk") {
    daemon.stop();
    mounted = ::mount("zelk-e2e", path.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (!mounted) error = std::strerror(errno);
    daemon.restart();
  }
  ~SmallDataFolder() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallDataFolder(const SmallDataFolder&) = delete;
  SmallDataFolder& operator=(const SmallDataFolder&) = delete;

  // Fills the file system with the file "filler" until no byte more fits.
  void fill() const {
    std::ofstream filler(path + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
};

// The data folder on a small file system of its own, filled up while a job runs: clear errors,
// the daemon stays up, and once there is room again it works and the job is settled exactly once,
// as it really ended. Until its outcome is saved the job's shell stays the daemon's unreaped child,
// so the pid its row names is nobody else's.
TEST(Faults, AFullDiskFailsClearlyAndRecovers) {
  Daemon daemon;
  const SmallDataFolder small(daemon);
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system for the data folder: " << small.error;
  const std::string& data = small.path;

  const std::string runs = daemon.home() + "/runs";
  const auto across = daemon.create_job(
      {{"spec", action(daemon, "across", "echo run >> \"" + runs + "\"; sleep 1.5; echo done")}});
  const auto running = daemon.wait_job(across, {"running"});
  ASSERT_TRUE(running.is_object());
  const auto pid = running["pid"].get<pid_t>();
  small.fill();
  // Writes fail with the store's own words; reads and the daemon go on.
  std::vector<std::string> refusals;
  for (int n = 0; n < 20; ++n) {
    auto reply = daemon.call("job.create", {{"spec", action(daemon, "full" + std::to_string(n), "true")}});
    ASSERT_TRUE(reply.is_object()) << daemon.log();
    if (reply.contains("error")) refusals.push_back(reply["error"]["message"].get<std::string>());
  }
  ASSERT_FALSE(refusals.empty()) << "the full disk refused no write";
  EXPECT_THAT(refusals.front(), HasSubstr("full")) << refusals.front();
  EXPECT_TRUE(daemon.call("job.get", {{"id", across}}).contains("result"));
  ASSERT_TRUE(eventually([&] { return daemon.processes("across").empty(); }, 10s));
  ASSERT_TRUE(
      eventually([&] { return daemon.log().find("failed to save job outcome") != std::string::npos; }, 10s))
      << daemon.log();
  std::this_thread::sleep_for(1500ms);  // later ticks are refused too
  EXPECT_TRUE(alive(daemon.pid()));
  const auto kept = daemon.result("job.get", {{"id", across}});
  EXPECT_EQ(kept["phase"], "running") << json::dump(kept);
  EXPECT_EQ(kept["pid"], pid) << json::dump(kept);
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  ASSERT_NE(state, std::string::npos) << "the job's shell was reaped with its outcome unsaved";
  EXPECT_EQ(stat[state + 2], 'Z') << stat;
  EXPECT_EQ(std::stoi(stat.substr(state + 4)), daemon.pid()) << stat;

  std::filesystem::remove(data + "/filler");
  const auto after = daemon.create_job({{"spec", action(daemon, "after", "echo fine")}});
  ASSERT_NE(after, 0u);
  EXPECT_EQ(daemon.wait_job(after)["phase"], "succeeded");
  auto settled = daemon.wait_job(across, {"succeeded", "failed"}, 10s);
  ASSERT_TRUE(settled.is_object()) << daemon.log();
  EXPECT_EQ(settled["phase"], "succeeded") << json::dump(settled);
  EXPECT_EQ(settled["exit_code"], 0) << json::dump(settled);
  EXPECT_FALSE(settled.contains("pid")) << json::dump(settled);
  std::this_thread::sleep_for(1s);
  std::ifstream in(runs);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n") << "the job ran again";
  daemon.stop(SIGKILL);
}

// A cancel that the full store refuses still ends the job's processes, and once there is room
// the job reads cancelled, never the exit that the cancel's signal caused.
TEST(Faults, ACancelRefusedByAFullDiskEndsCancelled) {
  Daemon daemon;
  const SmallDataFolder small(daemon);
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system for the data folder: " << small.error;

  const auto id = daemon.create_job({{"spec", action(daemon, "refusedcancel", "echo up; sleep 300")}});
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  small.fill();
  for (int n = 0; n < 20; ++n)
    (void)daemon.call("job.create", {{"spec", action(daemon, "fill" + std::to_string(n), "true")}});
  const auto reply = daemon.call("job.cancel", {{"id", id}});
  ASSERT_TRUE(reply.contains("error")) << "the full disk took the cancel: " << json::dump(reply);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("full")) << json::dump(reply);
  ASSERT_TRUE(eventually([&] { return daemon.processes("refusedcancel").empty(); }, 10s));
  std::this_thread::sleep_for(1200ms);  // the kept outcome is refused on later ticks too
  EXPECT_EQ(daemon.result("job.get", {{"id", id}})["phase"], "running");

  std::filesystem::remove(small.path + "/filler");
  const auto settled = daemon.wait_job(id, {"cancelled", "failed", "succeeded"}, 10s);
  ASSERT_TRUE(settled.is_object()) << daemon.log();
  EXPECT_EQ(settled["phase"], "cancelled") << json::dump(settled);
  EXPECT_FALSE(settled.contains("pid")) << json::dump(settled);
  daemon.stop(SIGKILL);
}

// A write transaction of the test's own on the store: the daemon's writes wait for it, up to the
// store's busy time-out, and then fail. Reads go on.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot lock the store: " << sqlite3_errmsg(db_);
  }
  ~StoreLock() { release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The children of a process, from the kernel's lists of each of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::istringstream list(read_proc(it->path().string() + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// A job's program begins only once its row says running: while the running save cannot be made
// nothing runs and the job stays pending, and a daemon killed between the spawn and that save
// leaves nothing behind, so that the next daemon runs the job exactly once.
TEST(Faults, AJobRunsOnlyOnceItsRowSaysRunningAcrossAKill) {
  Daemon daemon;
  const std::string runs = daemon.home() + "/runs";
  const std::string script = "echo run >> \"" + runs + "\"; exec sleep 300";
  // The lock must be taken before the tick that dispatches the job reaches its running save; a
  // job that is running by then is cancelled and the drill made again.
  std::uint32_t id = 0;
  std::optional<StoreLock> lock;
  for (int attempt = 0; attempt < 5 && !lock; ++attempt) {
    const std::string name = "once" + std::to_string(attempt);
    id = daemon.create_job({{"spec", action(daemon, name, script)}});
    lock.emplace(database(daemon));
    if (eventually([&] { return !children_of(daemon.pid()).empty(); }, 3s) &&
        daemon.result("job.get", {{"id", id}})["phase"] == "pending")
      break;
    lock.reset();
    daemon.result("job.cancel", {{"id", id}});
    std::filesystem::remove(runs);
  }
  ASSERT_TRUE(lock) << "no start was caught before its running save";
  const std::string name = daemon.result("job.get", {{"id", id}})["action"].get<std::string>();

  // The save fails once the store's busy time-out has run out: the program has not begun.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(runs)) << "the program ran before its row said running";
  EXPECT_TRUE(
      eventually([&] { return daemon.log().find("failed to record job running") != std::string::npos; }, 10s))
      << daemon.log();
  EXPECT_FALSE(std::filesystem::exists(runs));
  EXPECT_EQ(daemon.result("job.get", {{"id", id}})["phase"], "pending");

  // The next start is caught the same way, and the daemon killed there.
  ASSERT_TRUE(eventually([&] { return !children_of(daemon.pid()).empty(); }, 10s)) << daemon.log();
  ::kill(daemon.pid(), SIGKILL);
  daemon.wait();
  lock.reset();
  EXPECT_TRUE(eventually([&] { return daemon.processes(name).empty(); }, 5s)) << "the held child ran on";
  EXPECT_FALSE(std::filesystem::exists(runs));

  daemon.restart();
  const auto running = daemon.wait_job(id, {"running"});
  ASSERT_TRUE(running.is_object());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runs); }, 5s));
  EXPECT_EQ(file_text(runs), "run\n") << "the job ran twice";
  EXPECT_EQ(daemon.processes(name), std::vector<pid_t>{running["pid"].get<pid_t>()});
  daemon.result("job.cancel", {{"id", id}});
  EXPECT_TRUE(eventually([&] { return daemon.processes(name).empty(); }, 5s));
}

// A re-attached job whose process has ended, its pid taken by a process of the test's own: the job
// is not taken for running on, and neither a cancel nor the daemon's stop signals the stranger.
TEST(Faults, AStrangerOnAReattachedJobsPidIsNeverSignalled) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "cannot reap the orphans of the daemon";
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
    GTEST_SKIP() << "cannot choose the next pid: /proc/sys/kernel/ns_last_pid is not writable";
  Daemon daemon;
  const auto id = daemon.create_job({{"spec", action(daemon, "reattached", "exec sleep 300")}});
  const auto job = daemon.wait_job(id, {"running"});
  ASSERT_TRUE(job.is_object());
  const auto pid = job["pid"].get<pid_t>();
  daemon.stop(SIGKILL);
  daemon.restart();
  ASSERT_TRUE(
      eventually([&] { return daemon.log().find("reattaching to running job") != std::string::npos; }));

  // While the daemon is stopped the job's process ends and the stranger takes its pid, so that no
  // tick sees the pid free in between. Other programs of the machine may take the pid first: a
  // stranger that missed it is ended and the next one tried.
  ::kill(daemon.pid(), SIGSTOP);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);  // an orphan of the killed daemon: the test's own now
  Stranger stranger;
  const bool placed = stranger.take(pid);
  ::kill(daemon.pid(), SIGCONT);
  if (!placed) GTEST_SKIP() << "other programs took the pid first 200 times";

  const auto settled = daemon.wait_job(id, {"failed"}, 5s);
  EXPECT_TRUE(settled.is_object()) << daemon.log();
  (void)daemon.call("job.cancel", {{"id", id}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stranger.alive()) << "the cancel signalled the stranger";
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_TRUE(stranger.alive()) << "the stop signalled the stranger";
}

// Job output that the full disk loses is reported once for its file, with the lines lost, and
// again once writing works again.
TEST(Faults, OutputLostOnAFullDiskIsReported) {
  Daemon daemon;
  const SmallDataFolder small(daemon);
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system for the data folder: " << small.error;
  const std::string& data = small.path;

  // Nothing is printed before the disk is full, so that the log file has no page to fill.
  const std::string home = daemon.home();
  const auto id = daemon.create_job(
      {{"spec", action(daemon, "loud",
                       "until [ -e '" + home + "/full' ]; do sleep 0.05; done; seq 50; until [ -e '" + home +
                           "/room' ]; do sleep 0.05; done; echo after; exec sleep 300")}});
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  small.fill();
  std::ofstream(home + "/full").flush();
  const auto count = [&](const std::string& text) {
    const std::string log = daemon.log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("zelk-logger: write failed ") > 0; }, 10s)) << daemon.log();
  std::this_thread::sleep_for(500ms);  // later flushes of the same file report nothing more
  EXPECT_EQ(count("zelk-logger: write failed "), 1u) << daemon.log();
  // A line of the daemon's log like any other: its time, its level, its fields.
  EXPECT_TRUE(std::regex_search(daemon.log(), std::regex("\\n[0-9T:.-]+Z ERROR zelk-logger: write failed "
                                                         "error=No space left on device \\(os error 28\\) "
                                                         "path=[^ ]+ lines_lost=50\\n")))
      << daemon.log();

  std::filesystem::remove(data + "/filler");
  std::ofstream(home + "/room").flush();
  EXPECT_TRUE(eventually([&] { return count(" INFO zelk-logger: write works again path=") == 1; }, 10s))
      << daemon.log();
  EXPECT_EQ(count("lines_lost=50\n"), 2u) << daemon.log();
  EXPECT_EQ(daemon.wait_lines(id, 1), std::vector<std::string>{"stdout: after"});
  daemon.result("job.cancel", {{"id", id}});
  daemon.stop(SIGKILL);
}

// With no more than 64 descriptors, whether given at the start or lowered while it runs, the
// daemon refuses what it cannot open, stays up, and works again once descriptors are free.
TEST(Faults, ADescriptorLimitOf64) {
  // The sanitizer build checks an object's dynamic type by first writing its vtable into a pipe, to
  // learn whether it can be read. With no descriptor left that pipe cannot be made, and any type
  // the check has not cached yet is reported as an invalid object, even one constructed on the line
  // before. The daemon runs out of descriptors here on purpose, so that one check is off for it;
  // the memory checks stay on. Other builds ignore the setting.
  const ::zelk::testing::TempDir scratch("zelk-e2e-descriptors");
  const auto suppressions = scratch.path() / "sanitizer.supp";
  std::ofstream(suppressions) << "vptr:*\n";
  const std::vector<std::string> env{"UBSAN_OPTIONS=suppressions=" + suppressions.string()};
  for (const bool at_start : {true, false}) {
    Daemon daemon({}, env);
    const rlimit limit{64, 64};
    if (at_start) {
      daemon.stop();
      daemon.limit_descriptors(64);
      daemon.restart({}, env);
    } else {
      ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    }
    std::vector<std::uint32_t> ids;
    for (int n = 0; n < 30; ++n)
      ids.push_back(daemon.create_job({{"spec", action(daemon, "many" + std::to_string(n), "sleep 1")}}));
    {
      // More connections than descriptors, held while the jobs start.
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int n = 0; n < 80; ++n) clients.push_back(std::make_unique<RawClient>(daemon.socket()));
      std::this_thread::sleep_for(1500ms);
    }
    for (auto id : ids) {
      auto job = daemon.wait_job(id, {"succeeded", "failed"});
      ASSERT_TRUE(job.is_object()) << daemon.log();
      if (job["phase"] == "failed") {
        EXPECT_THAT(job["error"].get<std::string>(), HasSubstr("Too many open files"));
      }
    }
    EXPECT_TRUE(alive(daemon.pid()));
    const auto after = daemon.create_job({{"spec", action(daemon, "after", "echo fine")}});
    EXPECT_EQ(daemon.wait_job(after)["phase"], "succeeded") << at_start << "\n" << daemon.log();
    EXPECT_THAT(running_without_process(daemon), IsEmpty());
  }
}

// Jobs that take every descriptor the limit leaves: the ones that cannot get theirs fail with the
// system's reason, and the API, which keeps a reserve of its own, still accepts, answers and
// cancels.
TEST(Faults, JobsThatTakeEveryDescriptorLeaveTheApiItsReserve) {
  const ::zelk::testing::TempDir scratch("zelk-e2e-reserve");
  const auto suppressions = scratch.path() / "sanitizer.supp";
  std::ofstream(suppressions) << "vptr:*\n";  // as in the test above: descriptors run out on purpose
  const std::vector<std::string> env{"UBSAN_OPTIONS=suppressions=" + suppressions.string()};
  Daemon daemon({}, env);
  daemon.stop();
  daemon.limit_descriptors(256);
  daemon.restart({}, env);
  // One request makes every job, so that none is asked for while they take the descriptors.
  std::vector<std::string> names;
  for (int n = 0; n < 90; ++n) {
    names.push_back("hold" + std::to_string(n));
    daemon.result("action.set", {{"spec", action(daemon, names.back(), "echo up; exec sleep 120")}});
  }
  const auto run = daemon.result("run.create_with_jobs", {{"name", "hold"}, {"actions", names}});
  ASSERT_TRUE(run.contains("jobs")) << json::dump(run);
  // Job starts leave the last sixteenth of the limit free, and a start that fails gives back what it took.
  ASSERT_TRUE(eventually([&] { return open_descriptors(daemon.pid()) >= 256 - 2 * 16; }, 30s))
      << open_descriptors(daemon.pid()) << " descriptors open\n"
      << daemon.log();

  for (int n = 0; n < 3; ++n) EXPECT_TRUE(daemon.call("system.ping").contains("result")) << daemon.log();
  const auto listed = daemon.result("job.list", {{"filter", {{"limit", 1000}}}});
  ASSERT_TRUE(listed.contains("jobs")) << daemon.log();
  std::optional<std::uint32_t> running;
  std::size_t out_of_descriptors = 0;
  for (const auto& job : listed["jobs"]) {
    if (job["phase"] == "running") running = job["id"].get<std::uint32_t>();
    const auto full = daemon.result("job.get", {{"id", job["id"]}});
    if (full.is_object() && full["error"].get<std::string>().find("Too many open files") != std::string::npos)
      ++out_of_descriptors;
  }
  EXPECT_GT(out_of_descriptors, 0u) << "no job ran out of descriptors";
  ASSERT_TRUE(running) << json::dump(listed);
  EXPECT_TRUE(daemon.call("job.cancel", {{"id", *running}}).contains("result")) << daemon.log();
  EXPECT_EQ(daemon.wait_job(*running, {"cancelled"})["phase"], "cancelled");
  const auto job = daemon.result("job.get", {{"id", *running}});
  EXPECT_TRUE(eventually([&] { return daemon.processes(job["action"].get<std::string>()).empty(); }))
      << "the cancelled job's process still runs";
}

// A child's descriptor table is copied as large as the daemon's highest open number and keeps that
// size after its exec: under a large limit a job's table stays as small as what the daemon holds,
// so that a thousand jobs do not each carry one the size of the limit.
TEST(Faults, AJobsDescriptorTableFollowsWhatTheDaemonHoldsNotItsLimit) {
  Daemon daemon;
  const auto field = [](const std::string& text, const std::string& name) {
    const auto at = text.find(name);
    return at == std::string::npos ? 0ul : std::stoul(text.substr(text.find_first_of("0123456789", at)));
  };
  const auto limit = field(read_proc("/proc/" + std::to_string(daemon.pid()) + "/limits"), "Max open files");
  if (limit < 4096) GTEST_SKIP() << "a descriptor limit of " << limit << " cannot tell the two apart";
  const auto id = daemon.create_job({{"spec", action(daemon, "table", "exec sleep 300")}});
  const auto job = daemon.wait_job(id, {"running"});
  ASSERT_TRUE(job.is_object());
  const auto status = read_proc("/proc/" + std::to_string(job["pid"].get<pid_t>()) + "/status");
  EXPECT_LE(field(status, "FDSize:"), 1024ul) << "under a limit of " << limit;
  daemon.result("job.cancel", {{"id", id}});
}

// Waits until every job has settled and the log store is empty, so that what the daemon holds
// open is its own: a job holds its output pipes while it runs, and the log writer keeps the files
// it wrote last open (up to its bound) whether or not their job has ended.
void settle(const Daemon& daemon) {
  const auto listed = daemon.result("job.list", {{"filter", {{"limit", 1000}}}});
  ASSERT_TRUE(listed.contains("jobs")) << json::dump(listed);
  for (const auto& job : listed["jobs"])
    EXPECT_TRUE(daemon.wait_job(job["id"].get<std::uint32_t>()).is_object());
  EXPECT_TRUE(daemon.result("logs.delete_by_src", {{"src", "*"}}).contains("deleted"));
  const auto logs = daemon.home() + "/zelk/var/logs/";
  EXPECT_TRUE(eventually(
      [&] {
        const auto targets = descriptor_targets(daemon.pid());
        return std::none_of(targets.begin(), targets.end(),
                            [&](const auto& t) { return t.starts_with(logs); });
      },
      5s))
      << "the log writer kept a deleted file open";
}

// The fewest descriptors the daemon holds over a fifth of a second: the connection of the last
// call may not be closed yet.
std::size_t fewest_descriptors(pid_t pid) {
  auto fewest = open_descriptors(pid);
  for (int n = 0; n < 20; ++n, std::this_thread::sleep_for(10ms))
    fewest = std::min(fewest, open_descriptors(pid));
  return fewest;
}

// Every method with parameters of the wrong shape, twice over: each gets an error or a result on
// the same kept-alive connection, the daemon stays up, and once the jobs that the table started
// have settled the second pass leaves as many descriptors open as the first.
TEST(Faults, WrongParametersToEveryMethod) {
  Daemon daemon;
  const auto discovered = daemon.result("rpc.discover");
  ASSERT_TRUE(discovered.contains("methods"));
  // These end the daemon, empty its store, or reach out to other machines.
  const std::set<std::string> skipped{"system.shutdown",       "system.reboot", "system.wipe_all",
                                      "secret.init",           "secret.pull",   "secret.push",
                                      "system.prepare_restart"};
  const Json wrong[] = {"text",
                        -1,
                        1e300,
                        *json::parse_value("18446744073709551616"),
                        Json::array(),
                        Json::object(),
                        nullptr,
                        true,
                        std::string(100000, 'x')};
  std::vector<Json> requests;
  for (const auto& method : discovered["methods"]) {
    const std::string name = method["name"].get<std::string>();
    if (skipped.contains(name)) continue;
    std::vector<Json> shapes{Json::object(), Json::array(), "params", 7, {{"unknown_extra", 1}}};
    for (const auto& param : method["params"])
      for (const auto& value : wrong) shapes.push_back({{param["name"].get<std::string>(), value}});
    for (auto& shape : shapes)
      requests.push_back({{"jsonrpc", "2.0"}, {"id", requests.size()}, {"method", name}, {"params", shape}});
  }
  const auto pass = [&] {
    RawClient client(daemon.socket());
    for (const auto& request : requests) {
      auto reply = json::parse_value(post(client, json::dump(request)));
      ASSERT_TRUE(reply && (reply->contains("result") || reply->contains("error")))
          << json::dump(request) << "\n"
          << daemon.log();
    }
  };
  pass();
  settle(daemon);
  const auto before = fewest_descriptors(daemon.pid());
  pass();
  EXPECT_TRUE(alive(daemon.pid()));
  settle(daemon);
  EXPECT_TRUE(eventually([&] { return open_descriptors(daemon.pid()) <= before; }, 5s))
      << before << " before, after: " << ::testing::PrintToString(descriptor_targets(daemon.pid()));
}

// Mangled requests get a refusal or a closed connection; a stalled client holds up no other; a
// client that vanishes leaves no descriptor behind.
TEST(Faults, MangledHttpAndClientsThatStallOrVanish) {
  Daemon daemon;
  (void)daemon.result("ping");
  const auto before = open_descriptors(daemon.pid());
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: zelk\r\nContent-Type: application/json\r\n";
  const std::string mangled[] = {
      "GARBAGE\r\n\r\n",
      "POST /rpc HTTP/9.9\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nNo colon here\r\n\r\n",
      std::string("POST /rpc HTTP/1.1\r\nHost: z\0ero\r\n\r\n", 35),
      head + "Content-Length: abc\r\n\r\n",
      head + "Content-Length: 99999999999999999999999\r\n\r\n",
      head + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n{}",
      head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
      head + "X-Long: " + std::string(200000, 'a') + "\r\n\r\n",
  };
  for (const auto& bytes : mangled) {
    RawClient client(daemon.socket());
    client.send(bytes);
    const auto reply = client.receive_all();
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 4")) << bytes.substr(0, 80) << "\n" << reply;
    EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}})) << bytes.substr(0, 80);
  }
  {
    // Stalled mid-header, mid-body and before a byte; vanished mid-request.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (const std::string& part :
         {std::string("POST /rpc HTTP/1.1\r\nHost"), head + "Content-Length: 100\r\n\r\n{", std::string()}) {
      stalled.push_back(std::make_unique<RawClient>(daemon.socket()));
      stalled.back()->send(part);
    }
    for (int n = 0; n < 10; ++n) RawClient(daemon.socket()).send(head + "Content-Length: 100\r\n\r\n{\"js");
    EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}}));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(daemon.pid()) <= before; }, 5s))
      << before << " before, " << open_descriptors(daemon.pid()) << " after";
}

}  // namespace
}  // namespace zelk::test
