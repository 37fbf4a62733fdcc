// The daemon's life: start-up in a fixed order, the wait for the first cause to stop, the stop.
#pragma once

#include <string>

#include "base/result.hpp"
#include "daemon/args.hpp"

namespace zelk::daemon {

struct StartupSettings {
  std::string home;
  std::string db_path;
  std::string socket_path;
  std::string webroot;      // only reported
  std::string forge_token;  // "set", or why forge operations will fail

  static StartupSettings resolve(const Args& args);
};

// Runs the daemon until it is asked to stop and has stopped. An error is the cause of a failed
// start or of a stop forced by a failure (the socket could not be bound, the supervisor failed).
Result<void, std::string> run(const Args& args);

}  // namespace zelk::daemon
