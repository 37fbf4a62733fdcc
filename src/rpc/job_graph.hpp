// The job methods that show how jobs depend on one another. A dependency counts as a link to
// another job only when its action is a job id in decimal; dependencies on actions are skipped.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// The newest 100 unarchived jobs as nodes, and the job links of their dependencies as edges; an
// edge may come from a job that is not a node, or from an id that no job has.
RpcResult handle_job_graph(const Params& params, AppState& app);
// The job and the jobs it depends on directly, with one edge from each; `depth` is not read.
RpcResult handle_job_graph_for(const Params& params, AppState& app);
// The edges from the jobs it depends on that have not finished.
RpcResult handle_job_why_waiting(const Params& params, AppState& app);

}  // namespace zelk::rpc
