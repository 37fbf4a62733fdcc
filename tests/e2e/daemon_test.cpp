// The daemon's life as a user sees it: it starts, answers on its socket, and stops cleanly.
#include <sys/socket.h>
#include <sys/un.h>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

TEST(Daemon, AnswersOnItsSocketAndStopsOnSigterm) {
  Daemon daemon;
  EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}}));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(daemon.socket()));
  const auto log = daemon.log();
  EXPECT_NE(log.find("SIGTERM received, shutting down gracefully"), std::string::npos) << log;
  EXPECT_NE(log.find("zelk_proc_server stopped"), std::string::npos) << log;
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
  // Colour stays on in a pipe unless NO_COLOR has a value.
  for (const char* no_color : {"1", ""}) {
    const auto out =
        run_command(std::string("h=$(mktemp -d); HOME=$h NO_COLOR=") + no_color + " " + ZELK_BINARY +
                    " --socket '" + blocked + "' 2>&1; echo \"exit=$?\"; rm -rf $h");
    EXPECT_NE(out.find("HTTP API server error"), std::string::npos) << out;
    EXPECT_NE(out.find("graceful shutdown requested via RPC"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, !*no_color) << out;
  }
  ::unlink(tmpl);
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

}  // namespace
}  // namespace zelk::test
