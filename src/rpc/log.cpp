#include "rpc/log.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace zelk::rpc {

namespace {

// A non-negative JSON integer cut to the width of T by keeping its low bits.
template <class T>
std::optional<T> low_bits(const Json* value) {
  if (auto number = as_unsigned(value)) return static_cast<T>(*number);
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::vector<std::string> string_elements(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const auto& item : *array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::uint32_t now_epoch() { return static_cast<std::uint32_t>(now_s()); }

// The source names of the last full listing and when it was taken; one per process.
struct LogSourcesCache {
  static constexpr std::chrono::seconds kTimeToLive{900};

  std::mutex mutex;
  std::optional<std::vector<std::string>> sources;
  std::chrono::steady_clock::time_point taken_at{};
};

LogSourcesCache& sources_cache() {
  static LogSourcesCache cache;
  return cache;
}

template <class View>
RpcResult query_views(const Params& params, AppState& app) {
  ZELK_TRY(entries, app.db->logs.query(log_filter_from_params(params.value())));
  return log_views_to_value<View>(entries);
}

}  // namespace

LogFilter log_filter_from_params(const Json& params) {
  if (params.is_null() || (params.is_object() && params.empty())) return {};
  const Json* inner = member(params, "filter");
  auto read = LogFilter::from_value(inner ? *inner : params);
  LogFilter filter = read ? std::move(*read) : LogFilter{};
  // An empty list is no list, for the store and for the parameters below alike.
  if (filter.job_ids && filter.job_ids->empty()) filter.job_ids.reset();

  if (!filter.src)
    if (auto name = string_member(params, "name")) filter.src = *name + "*";
  if (auto lines = low_bits<std::uint32_t>(member(params, "lines"))) filter.limit = *lines;
  if (!filter.job_id) filter.job_id = low_bits<std::uint32_t>(member(params, "job_id"));
  if (!filter.job_ids)
    if (const Json* ids = member(params, "job_ids"); ids && ids->is_array()) {
      std::vector<std::uint32_t> kept;
      for (const auto& id : *ids)
        if (auto value = low_bits<std::uint32_t>(&id)) kept.push_back(*value);
      if (!kept.empty()) filter.job_ids = std::move(kept);
    }
  return filter;
}

std::optional<logs::LogBatchEntry> log_batch_entry_from_value(const Json& element,
                                                              std::string_view batch_context,
                                                              std::uint32_t batch_epoch) {
  auto src = string_member(element, "src");
  if (!src || src->empty()) return std::nullopt;
  logs::LogBatchEntry entry;
  entry.src = std::move(*src);
  entry.content = string_member(element, "content").value_or("");
  entry.context_name = string_member(element, "context_name").value_or(std::string(batch_context));
  entry.epoch = low_bits<std::uint32_t>(member(element, "epoch")).value_or(batch_epoch);
  entry.loglevel = low_bits<std::uint8_t>(member(element, "loglevel")).value_or(0);
  const Json* error = member(element, "error");
  entry.error = error && error->is_boolean() && error->get<bool>();
  entry.job_id = low_bits<std::uint32_t>(member(element, "job_id")).value_or(0);
  entry.tags = string_elements(member(element, "tags"));
  return entry;
}

RpcResult handle_logs_tail(const Params& params, AppState& app) { return query_views<LogLine>(params, app); }

RpcResult handle_logs_get(const Params& params, AppState& app) {
  return query_views<LogEntryView>(params, app);
}

RpcResult handle_logs_count(const Params& params, AppState& app) {
  ZELK_TRY(count, app.db->logs.count(log_filter_from_params(params.value())));
  return Json{{"count", count}};
}

RpcResult handle_logs_insert(const Params& params, AppState& app) {
  // Read as one batch element, the batch being the request itself.
  const auto src = params.string("src");
  if (!src || src->empty()) return unexpected(missing("src"));
  app.log_batcher->push(*log_batch_entry_from_value(params.value(), "core", now_epoch()));
  return Json{{"logid", 0}};
}

RpcResult handle_logs_insert_batch(const Params& params, AppState& app) {
  const std::uint32_t batch_epoch = now_epoch();
  const std::string context = params.string_or("context_name", "core");
  const Json* elements = params.member("entries");
  if (!elements || !elements->is_array())
    return unexpected(RpcError::invalid_params("missing 'entries' array"));
  std::vector<logs::LogBatchEntry> entries;
  entries.reserve(elements->size());
  for (const auto& element : *elements)
    if (auto entry = log_batch_entry_from_value(element, context, batch_epoch))
      entries.push_back(std::move(*entry));
  ZELK_TRY(ids, app.db->logs.insert_batch(std::move(entries)));
  return Json{{"inserted", ids.size()}};
}

RpcResult handle_logs_sources(const Params& params, AppState& app) {
  const bool force_refresh = params.flag("force_refresh");
  auto& cache = sources_cache();
  // Held across the scan, so that callers that waited find the list filled.
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (cache.sources && !force_refresh && now - cache.taken_at < LogSourcesCache::kTimeToLive)
    return Json(*cache.sources);
  ZELK_TRY(sources, app.db->logs.sources());
  cache.sources = sources;
  cache.taken_at = now;
  return Json(std::move(sources));
}

RpcResult handle_logs_sources_children(const Params& params, AppState& app) {
  ZELK_TRY(children, app.db->logs.source_children(params.string_or("prefix", "")));
  return Json(std::move(children));
}

RpcResult handle_logs_delete_by_src(const Params& params, AppState& app) {
  ZELK_TRY(src, params.required_string("src"));
  ZELK_TRY(deleted, app.db->logs.delete_by_src(src));
  return Json{{"deleted", deleted}};
}

RpcResult handle_logs_delete_older_than(const Params& params, AppState& app) {
  const auto epoch = params.unsigned_integer("epoch");
  if (!epoch || *epoch > std::numeric_limits<std::uint32_t>::max()) return unexpected(missing("epoch"));
  ZELK_TRY(deleted, app.db->logs.delete_older_than(static_cast<std::uint32_t>(*epoch)));
  return Json{{"deleted", deleted}};
}

}  // namespace zelk::rpc
