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
  char home[] = "/tmp/zelk-e2e-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  const auto out = run_command(std::string("HOME=") + home + " NO_COLOR=1 " + ZELK_BINARY + " --socket '" +
                               blocked + "' 2>&1; echo \"exit=$?\"");
  ::unlink(tmpl);
  std::filesystem::remove_all(home);
  EXPECT_NE(out.find("graceful shutdown requested via RPC"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

TEST(Daemon, CommandLine) {
  EXPECT_EQ(run_command(std::string(ZELK_BINARY) + " --version"), "zelk_proc_server 0.5.0\n");
  EXPECT_NE(run_command(std::string(ZELK_BINARY) + " --nope 2>&1; echo \"exit=$?\"").find("exit=2"),
            std::string::npos);
  const auto db_error = run_command("HOME=/proc/nonexistent " + std::string(ZELK_BINARY) +
                                    " --db-path /proc/none/x.db 2>&1; echo \"exit=$?\"");
  EXPECT_NE(db_error.find("Error: "), std::string::npos) << db_error;
  EXPECT_NE(db_error.find("exit=1"), std::string::npos) << db_error;
}

}  // namespace
}  // namespace zelk::test
