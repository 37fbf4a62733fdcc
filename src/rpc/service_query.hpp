// The service methods that define, list and inspect services without starting or stopping any.
// A service's state word comes from the jobs of its newest run; the supervisor's readiness and
// health verdict, when it can be read at once, overrides it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// The state word after the runtime verdict, and the reason when the verdict is unhealthy: a
// running service that requires readiness and is not ready is "starting"; a health verdict makes
// any word "failed".
std::pair<std::string, std::optional<std::string>> apply_service_health(
    std::string state, bool require_ready, const std::optional<supervisor::ServiceRuntimeState>& runtime);

RpcResult handle_service_get(const Params& params, AppState& app);
RpcResult handle_service_set(const Params& params, AppState& app);
RpcResult handle_service_delete(const Params& params, AppState& app);
RpcResult handle_service_list(const Params& params, AppState& app);
RpcResult handle_service_list_full(const Params& params, AppState& app);
RpcResult handle_service_status(const Params& params, AppState& app);
RpcResult handle_service_status_full(const Params& params, AppState& app);
RpcResult handle_service_stats(const Params& params, AppState& app);
RpcResult handle_service_children(const Params& params, AppState& app);
RpcResult handle_service_is_running(const Params& params, AppState& app);
RpcResult handle_service_why(const Params& params, AppState& app);
RpcResult handle_service_tree(const Params& params, AppState& app);

}  // namespace zelk::rpc
