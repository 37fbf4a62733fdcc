// The action methods: a named, reusable job definition stored per context, set, read, listed, and
// deleted together with the jobs made from it and the runs those jobs belong to.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// Stores `spec` (or the whole parameters as the specification) under its name in `context`,
// replacing one of the same name; jobs made earlier keep their own copy.
RpcResult handle_action_set(const Params& params, AppState& app);
RpcResult handle_action_get(const Params& params, AppState& app);
// {"specs": [...]}: one context's actions by name, or every context's by context and name.
RpcResult handle_action_list(const Params& params, AppState& app);
// Waits: cancels and deletes the action's unarchived jobs, deletes their runs whole, then the
// action. What is deleted stays deleted when a later step fails.
boost::asio::awaitable<RpcResult> handle_action_delete(const Params& params, AppState& app);

}  // namespace zelk::rpc
