#include "rpc/system.hpp"

#include "base/log.hpp"
#include "json/node.hpp"
#include "rpc/openrpc.hpp"

namespace zelk::rpc {

namespace {
constexpr std::string_view kTarget = "zelk_proc_server::rpc::system";
constexpr std::string_view kVersion = "0.5.0";
}  // namespace

RpcResult handle_ping(const Params&, AppState&) { return Json{{"version", kVersion}}; }

RpcResult handle_system_shutdown(const Params& params, AppState& app) {
  const bool force = params.flag("force");
  log::info(kTarget, force ? "force shutdown requested via RPC" : "graceful shutdown requested via RPC");
  // Without a receiver nothing is stored; the reply is the same.
  app.shutdown_tx.send(force ? ShutdownRequest::Force : ShutdownRequest::Graceful);
  return Json{{"ok", true}};
}

RpcResult handle_system_reboot(const Params&, AppState&) {
  log::info(kTarget, "reboot requested via RPC");
  return Json{{"ok", true}};
}

RpcResult handle_rpc_discover(const Params&, AppState&) {
  auto document = json::parse_value(openrpc_text());
  if (!document) return unexpected(RpcError::internal(document.error().text()));
  return std::move(*document);
}

}  // namespace zelk::rpc
