/*
 * Translates a log filter into a store query and cuts the requested page out of the records that
 * come back. The two steps belong together: the query asks for the offset plus one page, and
 * apply_filter_page then removes the offset.
 */
#include "logs/filter.hpp"

#include <algorithm>

namespace zelk::logs {

LogQuery to_log_query(const LogFilter& filter) {
  LogQuery query;
  if (filter.src) {
    auto prefix = std::string_view(*filter.src);
    while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    query.prefix = prefix;
  } else if (filter.context_name) {
    query.prefix = sanitize_source_part(*filter.context_name);
  }
  if (filter.tags) query.tags = *filter.tags;
  if (filter.job_id) query.tags.push_back("job:" + std::to_string(*filter.job_id));
  query.epoch_from = filter.epoch_from.value_or(0);
  query.epoch_to = filter.epoch_to.value_or(4294967295u);
  query.error_only = filter.error_only;
  query.loglevel_max = filter.loglevel_max;
  // A limit of 0 or of 2000 and more becomes 2000. Offset 50 with limit 100 asks for 150 records,
  // and offset 1990 with limit 100 for 2000, which leaves at most 10 for the page.
  const std::uint64_t page = filter.limit >= 1 && filter.limit < kMaxPage ? filter.limit : kMaxPage;
  query.limit = std::min(std::uint64_t{filter.offset} + page, kMaxPage);
  return query;
}

std::vector<LogBatchEntry> apply_filter_page(std::vector<LogBatchEntry> records, const LogFilter& filter) {
  // Runs before the offset is applied, so the offset counts only records that match.
  std::erase_if(records, [&](const LogBatchEntry& r) {
    return (filter.error_only && !r.error) || (filter.loglevel_max && r.loglevel > *filter.loglevel_max);
  });
  const auto skip = std::min<std::size_t>(filter.offset, records.size());
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(skip));
  if (filter.limit != 0 && records.size() > filter.limit) records.resize(filter.limit);
  return records;
}

}  // namespace zelk::logs
