// Plain-text dumps of the store for people: what the daemon holds, and the newest jobs.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// debug.state: the database path, the services and the job counters; {"output": text}.
RpcResult handle_debug_state(const Params& params, AppState& app);
// debug.process_tree: the 100 newest unarchived jobs, of the service `name` when one is given;
// {"output": text}.
RpcResult handle_debug_process_tree(const Params& params, AppState& app);

}  // namespace zelk::rpc
