// What a stop leaves behind: nothing of the job, even what left its process tree, and nothing that
// the daemon did not start; a service stopped with its action's own signal; a daemon that survives
// no second signal halfway; one daemon per database and per socket, even of two started at once.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <memory>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

bool alive(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A process of the test's own, in a group and session of its own, that no stop may touch.
class Stranger {
 public:
  Stranger() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "1007", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Stranger() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return test::alive(pid_); }

 private:
  pid_t pid_;
};

// The subshell exits at once, so its sleep is re-parented away from the job's tree but stays in the
// job's own group (a terminal job's: its session). It ignores the hang-up that a terminal's end
// sends, as a server started in the background would.
constexpr const char* kEscaping = "(trap '' HUP; sleep 1003 &); echo up; sleep 1001 & wait";
// A server started in the background by a script that ends at once: the job's leader has exited
// while the server holds its output open, so the job runs on in the server alone.
constexpr const char* kLeaving = "sleep 1005 & echo up";

struct EscapeCase {
  const char* name;
  bool tty;
  bool service;  // stopped by service.stop, else by job.cancel
  const char* script = kEscaping;
  std::size_t processes = 3;  // what runs of the job before the stop
};

class Escaped : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaped, ChildThatLeftTheTreeEndsWithTheJob) {
  const EscapeCase c = GetParam();
  Stranger stranger;
  Daemon daemon;
  const Json spec = action(daemon, "escape", c.script, {{"tty", c.tty}, {"is_process", c.service}});
  std::uint32_t id = 0;
  if (c.service) {
    daemon.result("action.set", {{"spec", spec}});
    daemon.result("service.set",
                  {{"config",
                    {{"context_name", "core"},
                     {"service", {{"name", "esc"}, {"restart", "never"}, {"actions", {"escape"}}}}}}});
    id = daemon.result("service.start", {{"name", "esc"}})["job_id"].get<std::uint32_t>();
  } else {
    id = daemon.create_job({{"spec", spec}});
  }
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  ASSERT_TRUE(eventually([&] { return daemon.processes("escape").size() == c.processes; })) << daemon.log();

  if (c.service)
    daemon.result("service.stop", {{"name", "esc"}});
  else
    daemon.result("job.cancel", {{"id", id}});
  EXPECT_TRUE(eventually([&] { return daemon.processes("escape").empty(); }, 5s)) << daemon.log();
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(stranger.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, Escaped,
    ::testing::Values(EscapeCase{"PlainCancel", false, false}, EscapeCase{"TerminalCancel", true, false},
                      EscapeCase{"PlainServiceStop", false, true},
                      EscapeCase{"TerminalServiceStop", true, true},
                      EscapeCase{"PlainCancelAfterItsLeader", false, false, kLeaving, 1},
                      EscapeCase{"PlainServiceStopAfterItsLeader", false, true, kLeaving, 1}),
    [](const ::testing::TestParamInfo<EscapeCase>& c) { return std::string(c.param.name); });

// Every whole-daemon stop reaches the escaped child too, and still no stranger.
TEST(Escaped, DaemonStopsEndEscapedChildren) {
  Stranger stranger;
  const std::pair<const char*, std::size_t> scripts[] = {{kEscaping, 3}, {kLeaving, 1}};
  for (const auto& [script, processes] : scripts)
    for (const bool force : {false, true}) {
      Daemon daemon;
      const auto id = daemon.create_job({{"spec", action(daemon, "escape", script)}});
      ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
      ASSERT_TRUE(eventually([&] { return daemon.processes("escape").size() == processes; })) << daemon.log();
      if (force) {
        daemon.result("system.shutdown", {{"force", true}});
        EXPECT_EQ(daemon.wait(), 0);
      } else {
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
      }
      EXPECT_THAT(daemon.processes("escape"), IsEmpty())
          << (force ? "force" : "graceful") << " " << script << "\n"
          << daemon.log();
    }
  EXPECT_TRUE(stranger.alive());
}

// The action asks for SIGINT and gives its handler 8 s; the handler needs one.
TEST(ServiceStop, UsesTheActionsStopSignalAndTimeout) {
  Daemon daemon;
  const std::string saved = daemon.home() + "/saved";
  const std::string script =
      "trap 'sleep 1; echo saved > " + saved + "; exit 0' INT; echo up; while :; do sleep 0.1; done";
  daemon.result(
      "action.set",
      {{"spec", action(daemon, "saver", script,
                       {{"is_process", true}, {"stop_signal", "SIGINT"}, {"stop_timeout_ms", 8000}})}});
  daemon.result("service.set",
                {{"config",
                  {{"context_name", "core"},
                   {"service", {{"name", "saver"}, {"restart", "never"}, {"actions", {"saver"}}}}}}});
  const auto id = daemon.result("service.start", {{"name", "saver"}})["job_id"].get<std::uint32_t>();
  ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
  ASSERT_FALSE(daemon.wait_lines(id, 1).empty());

  EXPECT_EQ(daemon.result("service.stop", {{"name", "saver"}})["cancelled"], 1);
  EXPECT_EQ(run_command("cat " + saved + " 2>/dev/null"), "saved\n");
  EXPECT_THAT(daemon.processes("saver"), IsEmpty());
}

// A cancel waits out a job that ignores SIGTERM while the daemon is told, twice, to stop.
TEST(DaemonStop, SecondSignalDuringTheStopIsAbsorbed) {
  for (const int sig : {SIGTERM, SIGINT}) {
    Daemon daemon;
    const auto id = daemon.create_job(
        {{"spec", action(daemon, "stubborn", "trap '' TERM INT; echo up; while :; do sleep 0.1; done")}});
    ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
    ASSERT_FALSE(daemon.wait_lines(id, 1).empty());
    auto cancel = std::async(std::launch::async, [&] {
      return daemon.curl(
          "-H 'Content-Type: application/json' -d "
          "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"job.cancel\",\"params\":{\"id\":" +
          std::to_string(id) + "}}' http://zelk/rpc");
    });
    ASSERT_TRUE(daemon.wait_job(id, {"cancelled"}).is_object());

    ::kill(daemon.pid(), sig);
    // The stop itself ends at once; the cancel's grace runs on for two seconds.
    ASSERT_TRUE(
        eventually([&] { return daemon.log().find("Graceful shutdown complete") != std::string::npos; }, 5s))
        << daemon.log();
    std::this_thread::sleep_for(300ms);
    ::kill(daemon.pid(), sig);
    EXPECT_EQ(daemon.wait(), 0) << daemon.log();
    cancel.wait();
    EXPECT_THAT(daemon.processes("stubborn"), IsEmpty()) << daemon.log();
  }
}

// Runs a second daemon to its end; its output and exit status.
std::string second_daemon(const Daemon& first, const std::string& args) {
  return run_command("HOME='" + first.home() + "' ZELK_SOCKET_DIR='" + first.home() +
                     "/sockets' NO_COLOR=1 timeout 20 " ZELK_BINARY " " + args + " 2>&1; echo \"exit=$?\"");
}

TEST(SecondDaemon, IsRefusedWhileTheFirstKeepsAnswering) {
  Daemon first;
  const std::string db = first.home() + "/zelk/var/zelk_proc.db";
  const auto same_db = second_daemon(first, "--socket '" + first.home() + "/other.sock'");
  EXPECT_THAT(same_db, HasSubstr("Error: database " + db));
  EXPECT_THAT(same_db, HasSubstr("exit=1"));
  const auto same_socket =
      second_daemon(first, "--socket '" + first.socket() + "' --db-path '" + first.home() + "/other.db'");
  EXPECT_THAT(same_socket, HasSubstr("Error: another daemon answers on " + first.socket()));
  EXPECT_THAT(same_socket, HasSubstr("exit=1"));

  EXPECT_THAT(first.curl("http://zelk/health"), HasSubstr("\"ok\""));
  EXPECT_EQ(first.stop(SIGTERM), 0);
  // A socket file that nobody listens on any more is replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", first.socket().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  first.restart();
  EXPECT_THAT(first.curl("http://zelk/health"), HasSubstr("\"ok\""));
}

// Two daemons started at once on one socket with databases of their own: the one refused starts
// nothing, stops nothing and leaves the socket to the other, which answers on it.
TEST(SecondDaemon, OfTwoStartedAtOnceTheRefusedOneTouchesNothing) {
  Daemon first;
  first.stop();
  const std::string& home = first.home();
  // Each daemon $n writes its output to $n.log and its exit status to $n.exit; the shell starts the
  // second a fork after the first.
  const std::string both = "cd '" + home + "' && for n in 0 1; do (HOME='" + home + "' ZELK_SOCKET_DIR='" +
                           home + "/sockets' NO_COLOR=1 " ZELK_BINARY " --socket '" + first.socket() +
                           "' --db-path \"$PWD/$n.db\" >$n.log 2>&1; echo $? >$n.exit) & done; wait";
  const auto path = [&](int n, const char* kind) { return home + "/" + std::to_string(n) + kind; };
  for (int round = 0; round < 10; ++round) {
    for (int n : {0, 1}) std::filesystem::remove(path(n, ".exit"));
    auto run = std::async(std::launch::async, [&] { return run_command(both); });
    // Whatever a failed round left running ends before the wait for the shell.
    const std::unique_ptr<void, std::function<void(void*)>> end(&run, [&](void*) {
      for (pid_t pid : processes_with(home)) ::kill(pid, SIGKILL);
      run.wait();
    });
    int loser = -1;
    ASSERT_TRUE(eventually(
        [&] {
          for (int n : {0, 1})
            if (std::filesystem::exists(path(n, ".exit"))) loser = n;
          return loser >= 0;
        },
        20s))
        << "neither daemon was refused in round " << round;
    const int winner = 1 - loser;
    ASSERT_TRUE(eventually([&] { return file_text(path(loser, ".exit")) == "1\n"; }, 5s));
    const std::string refused = file_text(path(loser, ".log"));
    EXPECT_THAT(refused, HasSubstr("Error: another daemon answers on " + first.socket()));
    for (const char* started : {"supervisor started", "shutting down", "Starting graceful shutdown"})
      EXPECT_THAT(refused, Not(HasSubstr(started))) << "round " << round;
    EXPECT_THAT(first.curl("http://zelk/health"), HasSubstr("\"ok\"")) << "round " << round;

    // Its own database on its command line names the winner.
    for (pid_t pid : processes_with(path(winner, ".db"))) ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return file_text(path(winner, ".exit")) == "0\n"; }, 40s))
        << file_text(path(winner, ".log"));
    EXPECT_FALSE(std::filesystem::exists(first.socket()));
  }
}

}  // namespace
}  // namespace zelk::test
