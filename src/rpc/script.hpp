// The script methods: list, read, write, delete and run the ".rhai" scripts of the user's scripts
// folder and of the read-only example folder, and scan the user's folder into actions. Every path
// from a request is resolved under its root and refused when it would leave it.
#pragma once

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// script.list: {"scripts": [...]}, the user's tree then the examples', each folder before its
// content and names in byte order.
RpcResult handle_script_list(const Params& params, AppState& app);
// script.get: {"content", "rel_path", "source"}.
RpcResult handle_script_get(const Params& params, AppState& app);
// script.set: writes the file (creating its folders), then scans; {"ok": true}.
RpcResult handle_script_set(const Params& params, AppState& app);
// script.delete: removes the file, or the folder with its content, or the link itself; then scans.
RpcResult handle_script_delete(const Params& params, AppState& app);
// script.run: a pending job of the context "scripts" that runs the file; {"job_id", "ok"}.
RpcResult handle_script_run(const Params& params, AppState& app);
// script.scan: scans the user's tree now; {"ok": true}.
RpcResult handle_script_scan(const Params& params, AppState& app);

}  // namespace zelk::rpc
