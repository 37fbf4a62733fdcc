// The schedule methods: which actions are scheduled, and how many of their scheduled jobs are
// open. They only read; the scheduler creates the jobs.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

RpcResult handle_schedule_list(const Params& params, AppState& app);
RpcResult handle_schedule_status(const Params& params, AppState& app);

}  // namespace zelk::rpc
