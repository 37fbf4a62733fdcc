// The log and logs methods: reading, counting, inserting and deleting records of the file log
// store and listing its sources. Queries, counts and deletions wait for the store's writer to
// flush; inserts only queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "logs/record.hpp"
#include "records/log_records.hpp"
#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

// The filter of the query and count methods: the member "filter" (or the parameters themselves)
// read as a LogFilter, the default one when that fails, then "name", "lines", "job_id" and
// "job_ids" of the parameters on top.
LogFilter log_filter_from_params(const Json& params);

// One element of a batch; nothing when it has no non-empty string `src`.
std::optional<logs::LogBatchEntry> log_batch_entry_from_value(const Json& element,
                                                              std::string_view batch_context,
                                                              std::uint32_t batch_epoch);

// logs.tail, logs.filter: an array of LogLine, newest first.
RpcResult handle_logs_tail(const Params& params, AppState& app);
// logs.get, log.query: an array of LogEntryView, newest first.
RpcResult handle_logs_get(const Params& params, AppState& app);
// logs.count, log.count: {"count": n}.
RpcResult handle_logs_count(const Params& params, AppState& app);
// logs.insert: queues one record through the batcher; {"logid": 0}.
RpcResult handle_logs_insert(const Params& params, AppState& app);
// logs.insert_batch: {"inserted": n}, the elements with a usable `src`.
RpcResult handle_logs_insert_batch(const Params& params, AppState& app);
// logs.sources: every source name, from a process-wide list kept 900 s unless `force_refresh`.
RpcResult handle_logs_sources(const Params& params, AppState& app);
// logs.sources_children: the sources one part below `prefix`.
RpcResult handle_logs_sources_children(const Params& params, AppState& app);
// logs.delete_by_src: {"deleted": files removed}.
RpcResult handle_logs_delete_by_src(const Params& params, AppState& app);
// logs.delete_older_than: {"deleted": files plus lines removed}; `epoch` is in Unix seconds, and
// one beyond 32 bits (a time in milliseconds) is refused rather than cut.
RpcResult handle_logs_delete_older_than(const Params& params, AppState& app);

}  // namespace zelk::rpc
