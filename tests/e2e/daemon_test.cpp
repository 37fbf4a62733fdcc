// The daemon's life as a user sees it: it starts, answers on its socket, and stops cleanly.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "support/daemon.hpp"
#include "support/temp_dir.hpp"

namespace zelk::test {
namespace {

TEST(Daemon, AnswersOnItsSocketAndStopsOnSigtermOrSighup) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(sig);
    // An empty token still counts as set.
    Daemon daemon({}, {"FORGE_TOKEN="});
    EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}}));
    const auto id = daemon.create_job({{"spec", action(daemon, "held", "echo up; exec sleep 300")}});
    ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
    EXPECT_EQ(daemon.stop(sig), 0) << name;
    EXPECT_FALSE(std::filesystem::exists(daemon.socket())) << name;
    EXPECT_TRUE(daemon.processes("held").empty()) << name;
    const auto log = daemon.log();
    EXPECT_NE(log.find("starting zelk_proc_server db=" + daemon.home() + "/zelk/var/zelk_proc.db socket=" +
                       daemon.socket() + " webroot=http://127.0.0.1:9998/ forge_token=set"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SIG" + name + " received, shutting down gracefully"), std::string::npos) << log;
    EXPECT_NE(log.find("zelk_proc_server stopped"), std::string::npos) << log;
    daemon.restart();
    EXPECT_EQ(daemon.result("job.get", {{"id", id}})["phase"], "cancelled") << name;
  }
}

TEST(Daemon, StopsWhenAskedOverRpc) {
  Daemon daemon;
  EXPECT_EQ(daemon.result("system.shutdown", {{"force", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(daemon.log().find("force shutdown requested via RPC"), std::string::npos);
}

TEST(Daemon, ASocketThatCannotBeBoundEndsWithAnError) {
  // A socket path inside a regular file cannot be created.
  char tmpl[] = "/tmp/zelk-e2e-file-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ::close(fd);
  const std::string blocked = std::string(tmpl) + "/rpc.sock";
  // Colour only on a terminal (given here by `script`) and while NO_COLOR has no value.
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  } cases[] = {{"", false, false}, {"1", false, false}, {"", true, true}, {"1", true, false}};
  for (const auto& c : cases) {
    const std::string daemon =
        std::string("HOME=$h NO_COLOR=") + c.no_color + " " + ZELK_BINARY + " --socket '" + blocked + "'";
    const std::string run = c.terminal ? "script -qec \"" + daemon + "\" /dev/null" : daemon;
    const auto out = run_command("h=$(mktemp -d); " + run + " 2>&1; echo \"exit=$?\"; rm -rf $h");
    // The socket is claimed first: nothing else has started, so nothing is stopped.
    EXPECT_NE(out.find("HTTP API server error"), std::string::npos) << out;
    EXPECT_EQ(out.find("supervisor started"), std::string::npos) << out;
    EXPECT_EQ(out.find("shutting down"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: failed to serve on " + blocked + ": Not a directory"), std::string::npos)
        << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << c.no_color << c.terminal << out;
  }
  ::unlink(tmpl);
}

TEST(Daemon, AFileThatIsNoSocketIsNeverReplaced) {
  const ::zelk::testing::TempDir home("zelk-e2e-not-a-socket");
  const std::string path = (home.path() / "rpc.sock").string();
  std::ofstream(path) << "precious";
  // A daemon that replaced the file would serve on: the time-out ends it.
  const auto out = run_command("HOME='" + home.path().string() + "' timeout 10 " + ZELK_BINARY +
                               " --socket '" + path + "' 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("Error: failed to serve on " + path + ": File exists"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST(Daemon, CommandLine) {
  EXPECT_EQ(run_command(std::string(ZELK_BINARY) + " --version"), "zelk_proc_server 0.5.0\n");
  // Without screen on the search path, nothing can start a session.
  struct Case {
    const char* args;
    const char* exit;
  } cases[] = {
      {"--nope", "exit=2"},
      {"--screen --screen", "exit=2"},
      {"--socket a --socket b", "exit=2"},
      {"--screen", "exit=1"},
  };
  for (const auto& c : cases) {
    const auto out = run_command("PATH=/nonexistent " + std::string(ZELK_BINARY) + " " + c.args +
                                 " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find(c.exit), std::string::npos) << c.args << ": " << out;
  }
  const auto db_error = run_command("HOME=/proc/nonexistent " + std::string(ZELK_BINARY) +
                                    " --db-path /proc/none/x.db 2>&1; echo \"exit=$?\"");
  EXPECT_NE(db_error.find("Error: "), std::string::npos) << db_error;
  EXPECT_NE(db_error.find("exit=1"), std::string::npos) << db_error;
}

// A home laid out beforehand, in a folder of its own under /tmp: the daemon must refuse what another
// user can reach, exit 1 and write nothing.
class Prepared {
 public:
  Prepared() {
    char tmpl[] = "/tmp/zelk-e2e-owner-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(home() + "/zelk/var");
  }
  ~Prepared() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string sockets() const { return root_ + "/sockets"; }

  // Starts the daemon on this home with `args` and gives its output and exit status; a daemon that
  // does not refuse is stopped after a few seconds.
  std::string start(const std::string& args = "") const {
    return run_command("HOME='" + home() + "' ZELK_SOCKET_DIR='" + sockets() + "' NO_COLOR=1 timeout 5 " +
                       ZELK_BINARY + " " + args + " 2>&1; echo \"exit=$?\"");
  }
  // Nothing of the daemon's was made: no database, no logs, no socket.
  bool untouched() const {
    return !std::filesystem::exists(home() + "/zelk/var/logs") && !std::filesystem::exists(sockets()) &&
           !std::filesystem::exists(home() + "/zelk/var/zelk_proc.db-wal");
  }

 private:
  std::string root_;
};

TEST(Daemon, RefusesFoldersThatOthersCanWriteIn) {
  struct Case {
    std::string folder;  // under the home; "" is the home itself
    std::string error;
  } cases[] = {
      {"", "home: writable by others and not sticky"},
      {"zelk/var", "home/zelk/var: writable by others and not sticky"},
  };
  for (const auto& c : cases) {
    Prepared prepared;
    const std::string folder = prepared.home() + (c.folder.empty() ? "" : "/" + c.folder);
    ::chmod(folder.c_str(), 0777);
    const auto out = prepared.start();
    EXPECT_NE(out.find("Error: unsafe folder "), std::string::npos) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_TRUE(prepared.untouched()) << c.folder;
  }
  // The socket's folder, and a sticky folder, which others can write in but not take from us.
  Prepared prepared;
  std::filesystem::create_directories(prepared.sockets());
  ::chmod(prepared.sockets().c_str(), 0777);
  auto out = prepared.start();
  EXPECT_NE(out.find("unsafe folder " + prepared.sockets() + ": writable by others and not sticky"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(prepared.home() + "/zelk/var/zelk_proc.db"));

  // The folders the daemon makes are closed to others whatever the umask, so it starts again on them.
  const mode_t old = ::umask(0);
  Daemon daemon;
  daemon.stop();
  daemon.restart();
  ::umask(old);
  EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}}));
  for (const char* folder : {"zelk", "zelk/var", "zelk/var/logs", "sockets", "sockets/zelk_proc"}) {
    struct stat st{};
    ASSERT_EQ(::stat((daemon.home() + "/" + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

TEST(Daemon, RefusesTheFoldersAndTheDatabaseOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  namespace fs = std::filesystem;
  constexpr uid_t other = 54321;  // no account has it
  const auto give = [](const std::string& path) { ::lchown(path.c_str(), other, other); };
  struct Case {
    const char* what;
    // Lays the home out and gives the arguments to start with and the start of the error.
    std::function<std::pair<std::string, std::string>(const Prepared&)> lay_out;
  } cases[] = {
      {"the home",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         give(p.home());
         return {"", "unsafe folder " + p.home() + ": owned by uid 54321"};
       }},
      // Another user's link in a sticky folder could be pointed elsewhere later, whatever it
      // points at now.
      {"a link",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         fs::create_directories(p.root() + "/ours");
         ::chmod(p.root().c_str(), 01777);
         fs::create_symlink(p.root() + "/ours", p.root() + "/zelk");
         give(p.root() + "/zelk");
         return {"--db-path " + p.root() + "/zelk/var/zelk_proc.db",
                 "unsafe link " + p.root() + "/zelk: owned by uid 54321"};
       }},
      {"the folders a link leads to",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         fs::create_directories(p.root() + "/theirs/var");
         give(p.root() + "/theirs");
         fs::remove(p.home() + "/zelk/var");
         fs::create_symlink(p.root() + "/theirs/var", p.home() + "/zelk/var");
         return {"", "unsafe folder " + p.root() + "/theirs: owned by uid 54321"};
       }},
      // The kernel takes ".." in a link's target from the real folder that holds the link.
      {"where a dangling link really leads",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         fs::create_directories(p.root() + "/real/sub");
         fs::create_directories(p.root() + "/real/x");
         fs::create_symlink(p.root() + "/real/sub", p.root() + "/L");
         fs::create_symlink("../x/db.sqlite", p.root() + "/real/sub/db");
         give(p.root() + "/real/x");
         return {"--db-path " + p.root() + "/L/db",
                 "unsafe folder " + p.root() + "/real/x: owned by uid 54321"};
       }},
      // A database file laid out by another user, open to everyone, as the daemon would have used it.
      {"the database",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         const std::string db = p.home() + "/zelk/var/zelk_proc.db";
         ::close(::open(db.c_str(), O_CREAT | O_WRONLY, 0666));
         ::chmod(db.c_str(), 0666);
         give(db);
         return {"", "unsafe database file " + db + ": owned by uid 54321"};
       }},
      // In a shared sticky folder another user's companion file would receive the database's pages.
      {"a companion of the database",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         fs::create_directories(p.root() + "/shared");
         ::chmod((p.root() + "/shared").c_str(), 01777);
         const std::string wal = p.root() + "/shared/y.db-wal";
         ::close(::open(wal.c_str(), O_CREAT | O_WRONLY, 0666));
         give(wal);
         return {"--db-path " + p.root() + "/shared/y.db",
                 "unsafe database file " + wal + ": owned by uid 54321"};
       }},
      // Held by its owner, another user's lock file would keep the daemon from its own database.
      {"the lock file",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         const std::string lock = p.home() + "/zelk/var/zelk_proc.db.lock";
         ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0644));
         give(lock);
         return {"", "unsafe database file " + lock + ": owned by uid 54321"};
       }},
      // Refused on the socket's way: the database's folders are not made either.
      {"the socket's folder",
       [&](const Prepared& p) -> std::pair<std::string, std::string> {
         fs::create_directories(p.root() + "/theirs");
         give(p.root() + "/theirs");
         return {"--db-path " + p.root() + "/fresh/x.db --socket " + p.root() + "/theirs/s.sock",
                 "unsafe folder " + p.root() + "/theirs: owned by uid 54321"};
       }},
  };
  for (const auto& c : cases) {
    Prepared prepared;
    const auto [args, error] = c.lay_out(prepared);
    const auto out = prepared.start(args);
    EXPECT_NE(out.find("Error: " + error), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << c.what << ": " << out;
    EXPECT_TRUE(prepared.untouched()) << c.what;
    EXPECT_FALSE(fs::exists(prepared.root() + "/real/x/db.sqlite")) << c.what;
    EXPECT_FALSE(fs::exists(prepared.root() + "/fresh")) << c.what;
  }
}

// A value may hold anything a caller sent; the line of its event must still be one line.
TEST(Daemon, AFieldValueCannotForgeALogLine) {
  Daemon daemon;
  const std::string forged = "2026-12-29T00:00:00.000000Z  INFO zelk_proc_server stopped";
  daemon.result("action.set", {{"spec",
                                {{"name", "evil\n" + forged + "\x1b[2K"},
                                 {"script", "true"},
                                 {"schedule_policy", {{"interval_ms", 60000}}}}}});
  ASSERT_TRUE(eventually([&] { return daemon.log().find("scheduler: created job") != std::string::npos; }))
      << daemon.log();
  const auto log = daemon.log();
  EXPECT_NE(log.find("action=\"evil\\n" + forged + "\\u{1b}[2K\" context=core"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(Daemon, ScreenModeStartsTheSameOptionsInANamedSession) {
  // A stand-in for screen on the search path records each call's arguments, one a line.
  char tmpl[] = "/tmp/zelk-e2e-screen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream script(dir + "/screen");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> \"$CALLS\"\n"
              "[ \"$1\" = -d ] && exit \"$STATUS\"\nexit 3\n";
  }
  std::filesystem::permissions(dir + "/screen", std::filesystem::perms::owner_all);
  const auto launch = [&](const char* status) {
    std::filesystem::remove(dir + "/calls");
    return run_command("HOME='" + dir + "' CALLS='" + dir + "/calls' STATUS=" + status + " PATH='" + dir +
                       "':/usr/bin:/bin " + ZELK_BINARY + " --screen --log-level debug --db-path '" + dir +
                       "/a b.db' 2>&1; echo \"exit=$?\"");
  };
  const auto calls = [&] {
    std::ifstream in(dir + "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  EXPECT_EQ(launch("0"),
            "Started zelk_proc_server in screen session 'zelk_proc_server'\n"
            "  Attach with: screen -r zelk_proc_server\nexit=0\n");
  // The old session is ended first; then the running binary gets each option as its own argument.
  EXPECT_EQ(calls(), "-S\nzelk_proc_server\n-X\nquit\n--\n-d\n-m\n-S\nzelk_proc_server\n" +
                         std::filesystem::canonical(ZELK_BINARY).string() + "\n--db-path\n" + dir +
                         "/a b.db\n--log-level\ndebug\n--\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a b.db"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/zelk"));

  EXPECT_EQ(launch("1"), "Error: Failed to create screen session\nexit=1\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::test
