// The process entry: the command line, screen mode, and the exit status.
#include <cstdio>

#include "base/log.hpp"
#include "daemon/args.hpp"
#include "daemon/daemon.hpp"
#include "os/spawn.hpp"

int main(int argc, char** argv) {
  using namespace zelk;
  const auto args = daemon::parse_args(argc, argv);
  const auto result = [&]() -> Result<void, std::string> {
    if (args.screen) return daemon::run_in_screen(args);
    os::prepare_daemon_process();
    log::init(args.log_level);
    return daemon::run(args);
  }();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
