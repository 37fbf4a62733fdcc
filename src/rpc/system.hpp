// The daemon's own management methods that need nothing but the server state.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// system.ping and ping: {"version": "0.5.0"}.
RpcResult handle_ping(const Params& params, AppState& app);
// system.shutdown: stores a graceful request, or a forced one when `force` is true; {"ok": true}.
RpcResult handle_system_shutdown(const Params& params, AppState& app);
// system.reboot: only acknowledges.
RpcResult handle_system_reboot(const Params& params, AppState& app);
// rpc.discover: the parsed description document.
RpcResult handle_rpc_discover(const Params& params, AppState& app);

}  // namespace zelk::rpc
