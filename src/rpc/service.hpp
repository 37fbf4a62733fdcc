// The service lifecycle methods: start, stop, restart, kill, start_all, stop_all, reset_failed.
// None runs a process: a start writes a run and pending jobs for the supervisor's next tick, a
// stop cancels the service's open jobs and awaits the end of their process trees on the jobs
// loop. Jobs and runs know their service by its bare name, so these lookups match it across
// contexts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// The stored service, or -32000 "service '{name}' not found", or -32603 with the store's text.
Result<ServiceConfig, RpcError> load_service_config(const db::Db& db, const std::string& context,
                                                    const std::string& name);
// The newest run of the service, archived or not; none also when the read fails.
std::optional<std::uint32_t> latest_run_id_of_service(const db::Db& db, const std::string& name);
// The service's unarchived jobs that are not finished, newest first, each read afresh; a failed
// read leaves the job (or the whole list) out.
std::vector<Job> open_jobs_of_service(const db::Db& db, const std::string& name);

boost::asio::awaitable<RpcResult> handle_service_start(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_stop(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_restart(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_kill(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_start_all(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_stop_all(const Params& params, AppState& app);
boost::asio::awaitable<RpcResult> handle_service_reset_failed(const Params& params, AppState& app);

}  // namespace zelk::rpc
