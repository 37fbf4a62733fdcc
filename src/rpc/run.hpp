// The run methods: runs made, read, changed, listed and deleted with their jobs, and a run made
// together with one pending job per named action. Only the store is touched; the supervisor moves
// active runs on by itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

RpcResult handle_run_create(const Params& params, AppState& app);
RpcResult handle_run_get(const Params& params, AppState& app);
RpcResult handle_run_update(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_run_delete(const Params& params, AppState& app);
RpcResult handle_run_list(const Params& params, AppState& app);
RpcResult handle_run_add_job(const Params& params, AppState& app);
RpcResult handle_run_get_jobs(const Params& params, AppState& app);
RpcResult handle_run_create_with_jobs(const Params& params, AppState& app);

}  // namespace zelk::rpc
