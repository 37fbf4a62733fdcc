// The job methods that create, read, list, cancel, retry, delete and purge jobs and report on one
// job, with the job id parameter and lookup that every method naming one job shares.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "db/db.hpp"
#include "records/job.hpp"
#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// The member `id`, or `sid` when there is no member `id` at all: a JSON integer up to 4294967295
// or a string of an unsigned 32-bit decimal. A larger integer or another string is "invalid job
// id"; no member, or a value of another type, is "missing 'id' parameter".
Result<std::uint32_t, RpcError> job_id_param(const Params& params);

// The stored job; -32100 "job {id} not found" when there is none.
Result<Job, RpcError> load_job(const db::Db& db, std::uint32_t id);
// The job that the parameters name.
Result<Job, RpcError> load_job(const Params& params, const db::Db& db);

RpcResult handle_job_create(const Params& params, AppState& app);
RpcResult handle_job_get(const Params& params, AppState& app);
RpcResult handle_job_list(const Params& params, AppState& app);
RpcResult handle_job_status(const Params& params, AppState& app);
// Awaits the end of the job's process tree.
boost::asio::awaitable<RpcResult> handle_job_cancel(const Params& params, AppState& app);
// Awaits the end of the process trees of a page of jobs, one after another.
boost::asio::awaitable<RpcResult> handle_job_cancel_bulk(const Params& params, AppState& app);
RpcResult handle_job_retry(const Params& params, AppState& app);
// Awaits the end of a running job's processes when forced to cancel it.
boost::asio::awaitable<RpcResult> handle_job_delete(const Params& params, AppState& app);
RpcResult handle_job_purge(const Params& params, AppState& app);
RpcResult handle_job_stats(const Params& params, AppState& app);
RpcResult handle_job_attempts(const Params& params, AppState& app);
RpcResult handle_job_elapsed_ms(const Params& params, AppState& app);
RpcResult handle_job_is_running(const Params& params, AppState& app);
RpcResult handle_job_process_stats(const Params& params, AppState& app);

}  // namespace zelk::rpc
