// The state every handler receives: shared handles only, so a copy per request costs a few
// reference counts. Each member has its own lock where it needs one.
#pragma once

#include "rpc/shutdown.hpp"

namespace zelk::rpc {

struct AppState {
  // The handles of the store (`db`), the terminal sessions (`pty_sessions`), the log batcher
  // (`log_batcher`) and the service runtime state (`service_states`) join here, in that order
  // around this one, as those parts of the daemon arrive.
  ShutdownSender shutdown_tx;  // the only long-lived sender: the channel closes when the server ends
};

}  // namespace zelk::rpc
