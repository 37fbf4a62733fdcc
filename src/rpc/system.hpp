// The daemon's own management methods: liveness, figures of the machine and the jobs, the stop
// request, the full wipe of the store with its socket sweep, and the description document.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// system.ping and ping: {"version": "0.5.0"}.
RpcResult handle_ping(const Params& params, AppState& app);
// system.stats: the machine's figures, the number of services, the job counters and the summed
// figures of the running jobs' processes. Never an error.
RpcResult handle_system_stats(const Params& params, AppState& app);
// system.shutdown: stores a graceful request, or a forced one when `force` is true; {"ok": true}.
RpcResult handle_system_shutdown(const Params& params, AppState& app);
// system.reboot: only acknowledges.
RpcResult handle_system_reboot(const Params& params, AppState& app);
// system.prepare_restart: the database path and {"ready": true}; nothing is written.
RpcResult handle_system_prepare_restart(const Params& params, AppState& app);
// system.wipe_all: drains, kills every running job's process tree, pauses 600 ms, deletes every
// row but the secrets, then sweeps stale sockets. The kill and the pause take seconds, on the jobs loop.
boost::asio::awaitable<RpcResult> handle_system_wipe_all(const Params& params, AppState& app);
// rpc.discover: the parsed description document.
RpcResult handle_rpc_discover(const Params& params, AppState& app);

struct SweepReport {
  std::uint64_t removed = 0;
  std::uint64_t live = 0;  // sockets left because something accepts connections on them
};

// Removes the socket files that no live service can own under `base`: regular "*.sock" files at
// the top, and every "*.sock" entry of each subfolder whose name is not protected (a subfolder
// left empty goes too), but a socket that something still accepts connections on: only one whose
// connection is refused is left over. Only what the daemon's user owns is removed or entered, so a
// shared socket folder keeps the others' files and folders. `own_socket`, the daemon's listening
// socket, is never removed wherever it lies. Problems are logged, never returned.
SweepReport sweep_orphan_sockets(const std::filesystem::path& base,
                                 const std::set<std::string, std::less<>>& protected_names,
                                 const std::string& own_socket);

}  // namespace zelk::rpc
