// A log filter as the store reads it: the store query, and the page cut from its answer.
#pragma once

#include <vector>

#include "logs/query.hpp"
#include "logs/record.hpp"
#include "records/log_records.hpp"

namespace zelk::logs {

// The most records one page holds; a filter's limit of 0 means this many.
inline constexpr std::uint64_t kMaxPage = 2000;

// Prefix from `src` without its trailing "*" (else the sanitised context), tags then
// "job:<job_id>", the epoch range, the error and level conditions, and a limit that covers the
// offset and one page, so that pages past the first find their records, up to kMaxPage records
// in all: what one query holds stays bounded whatever the offset, and a page past that finds none.
LogQuery to_log_query(const LogFilter& filter);

// Drops records failing `error_only` or `loglevel_max`, then the first `offset`, then keeps at
// most `limit` (all when it is 0).
std::vector<LogBatchEntry> apply_filter_page(std::vector<LogBatchEntry> records, const LogFilter& filter);

}  // namespace zelk::logs
