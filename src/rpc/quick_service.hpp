// Quick services: a service of exactly one action, "{name}_action", defined in one call from a
// command line and a few action settings. Starting, stopping and status are the service methods.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

RpcResult handle_quick_service_set(const Params& params, AppState& app);
RpcResult handle_quick_service_get(const Params& params, AppState& app);
RpcResult handle_quick_service_list(const Params& params, AppState& app);
RpcResult handle_quick_service_delete(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_quick_service_start(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_quick_service_stop(const Params& params, AppState& app);
RpcResult handle_quick_service_status(const Params& params, AppState& app);

}  // namespace zelk::rpc
