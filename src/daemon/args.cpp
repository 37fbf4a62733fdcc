#include "daemon/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/env.hpp"
#include "base/text.hpp"
#include "os/spawn.hpp"

namespace zelk::daemon {

namespace {

constexpr const char* kSession = "zelk_proc_server";

std::string executable_path() {
  char buffer[PATH_MAX];
  const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "zelk_proc_server";
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

Args parse_args(int argc, char** argv) {
  Args args;
  CLI::App app{"ZelkProc process supervisor daemon", "zelk_proc_server"};
  app.set_version_flag("-V,--version", "zelk_proc_server 0.5.0");
  app.add_option("--db-path", args.db_path,
                 "Path to the SQLite database. Defaults to ~/zelk/var/zelk_proc.db")
      ->option_text("DB_PATH");
  app.add_option(
         "--socket", args.socket,
         "Path to the Unix socket for the OpenRPC API. Defaults to $ZELK_SOCKET_DIR/zelk_proc/rpc.sock")
      ->option_text("SOCKET");
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->option_text("LOG_LEVEL [default: info]");
  // Like every other option, the flag may be given once.
  app.add_flag("--screen", args.screen, "Run zelk_proc_server in a screen session named 'zelk_proc_server'")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    std::exit(app.exit(e));
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::exit(2);
  }
  return args;
}

Result<void, std::string> run_in_screen(const Args& args) {
  // The outcome of ending an old session never matters.
  os::Command quit;
  quit.program = "screen";
  quit.args = {"-S", kSession, "-X", "quit"};
  quit.env = env::all();
  (void)os::run_capture(quit);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The running executable and each option as arguments of their own, so that paths with blanks
  // and a program that is not on the search path still start.
  os::Command start;
  start.program = "screen";
  start.args = {"-d", "-m", "-S", kSession, executable_path()};
  start.env = env::all();
  start.in = os::Stdio::use(0);
  start.out = os::Stdio::use(1);
  start.err = os::Stdio::use(2);
  if (args.db_path) start.args.insert(start.args.end(), {"--db-path", *args.db_path});
  if (args.socket) start.args.insert(start.args.end(), {"--socket", *args.socket});
  start.args.insert(start.args.end(), {"--log-level", args.log_level});

  auto child = os::spawn(start);
  if (!child) return unexpected(child.error().text());
  auto status = child->wait();
  if (!status) return unexpected(os_error(status.error()));
  if (status->signaled || status->code != 0)
    return unexpected(std::string("Failed to create screen session"));
  std::printf("Started zelk_proc_server in screen session 'zelk_proc_server'\n");
  std::printf("  Attach with: screen -r zelk_proc_server\n");
  return {};
}

}  // namespace zelk::daemon
