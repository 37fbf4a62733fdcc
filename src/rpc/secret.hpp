// The secret methods: the store's secrets by context and key, the catalogue fill, and the sync
// with the forge repository.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// secret.get (key, context): the secret; -32000 when there is none.
RpcResult handle_secret_get(const Params& params, AppState& app);
// secret.set (secret): stores it, keeping a stored created_at; {"ok": true}.
RpcResult handle_secret_set(const Params& params, AppState& app);
// secret.list (filter): {"secrets": [...]}; a filter member that is missing counts as empty.
RpcResult handle_secret_list(const Params& params, AppState& app);
// secret.delete (key, context): {"ok": true}; -32000 when there was none.
RpcResult handle_secret_delete(const Params& params, AppState& app);
// secret.init: the catalogue fill and its counts. Waits on the store for up to 100 calls.
RpcResult handle_secret_init(const Params& params, AppState& app);
// secret.pull and secret.push (forge_token, by name only): the sync with the forge. Wait on the
// forge and git.
RpcResult handle_secret_pull(const Params& params, AppState& app);
RpcResult handle_secret_push(const Params& params, AppState& app);

}  // namespace zelk::rpc
