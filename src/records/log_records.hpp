// The filter of log queries, and the two views of a log record that the log methods answer with.
// The views are built from the server's log record, whichever type holds it: any value with the
// members src, content, epoch (seconds), job_id and error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/enums.hpp"

namespace zelk {

// Only read. Every member has a default: an empty object or array reads as no criteria, 1000 at
// a time. The record checks the JSON types only.
struct LogFilter : json::Record<LogFilter> {
  std::optional<std::string> context_name;
  std::optional<std::string> src;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::uint32_t> epoch_from;  // Unix seconds
  std::optional<std::uint32_t> epoch_to;
  std::optional<std::uint8_t> loglevel_max;
  bool error_only = false;
  std::uint32_t limit = 1000;
  std::uint32_t offset = 0;
  std::optional<std::uint32_t> job_id;
  std::optional<std::vector<std::uint32_t>> job_ids;

  static const json::Fields<LogFilter>& fields();
};

// A log record in the answers of logs.tail and logs.filter. Only written.
struct LogLine : json::Record<LogLine> {
  std::string content;
  std::uint32_t job_id = 0;
  std::string src;
  JobLogStream stream = JobLogStream::Stdout;  // stderr for a record with the error flag
  std::uint64_t timestamp_ms = 0;

  template <class Entry>
  static LogLine from(const Entry& e) {
    LogLine line;
    line.content = e.content;
    line.job_id = e.job_id;
    line.src = e.src;
    line.stream = e.error ? JobLogStream::Stderr : JobLogStream::Stdout;
    line.timestamp_ms = std::uint64_t{e.epoch} * 1000;
    return line;
  }
  static const json::Fields<LogLine>& fields();
};

// A log record in the answers of logs.get and log.query. Only written.
struct LogEntryView : json::Record<LogEntryView> {
  std::string content;
  std::uint32_t epoch = 0;
  bool error = false;
  std::uint32_t job_id = 0;
  std::string src;

  template <class Entry>
  static LogEntryView from(const Entry& e) {
    LogEntryView view;
    view.content = e.content;
    view.epoch = e.epoch;
    view.error = e.error;
    view.job_id = e.job_id;
    view.src = e.src;
    return view;
  }
  static const json::Fields<LogEntryView>& fields();
};

// A list of log records as a JSON array of one view, in record order.
template <class View, class Entry>
Json log_views_to_value(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(View::from(e).serialize_value());
  return out;
}

}  // namespace zelk
