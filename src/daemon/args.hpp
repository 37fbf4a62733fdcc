// The command line, and screen mode: starting the daemon again inside a detached screen session.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace zelk::daemon {

struct Args {
  std::optional<std::string> db_path;
  std::optional<std::string> socket;
  std::string log_level = "info";
  bool screen = false;
};

// Parses the process arguments. `--help` and `--version` print and exit with 0; any other error
// prints the parser's message on standard error and exits with 2.
Args parse_args(int argc, char** argv);

// Ends a session named "zelk_proc_server" left from an earlier launch, then starts the running
// executable with the same options in a new detached session of that name.
Result<void, std::string> run_in_screen(const Args& args);

}  // namespace zelk::daemon
