// The job methods that give the captured output of one job from the log store, newest line first.
// Each asks the log writer to flush first, so they wait on it.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// {"value": [lines]}: at most `lines` (100 when not a non-negative integer; the store gives at
// most 2000) of the job's lines, of every attempt.
RpcResult handle_job_logs(const Params& params, AppState& app);
// The same as job.logs: `attempt` is not read.
RpcResult handle_job_logs_attempt(const Params& params, AppState& app);
// The job's lines grouped by attempt, in ascending attempt order.
RpcResult handle_job_log_archive(const Params& params, AppState& app);

}  // namespace zelk::rpc
