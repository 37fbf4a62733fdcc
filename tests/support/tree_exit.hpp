// How a shell ends when its whole tree is stopped: its children are signalled first, so the shell
// may see them go and exit on its own before its own signal lands.
#pragma once

#include "os/spawn.hpp"

namespace zelk::testing {

// Killed by `signal`, or exited with what a shell reports after its children were: 0 or 128 + signal.
inline bool ended_with_its_tree(const os::ExitStatus& status, int signal) {
  return status.signaled ? status.code == signal : status.code == 0 || status.code == 128 + signal;
}

}  // namespace zelk::testing
