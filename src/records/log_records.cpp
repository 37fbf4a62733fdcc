#include "records/log_records.hpp"

namespace zelk {

using json::field;

const json::Fields<LogFilter>& LogFilter::fields() {
  static const json::Fields<LogFilter> table{
      "LogFilter",
      field("context_name", &LogFilter::context_name),
      field("src", &LogFilter::src),
      field("tags", &LogFilter::tags),
      field("epoch_from", &LogFilter::epoch_from),
      field("epoch_to", &LogFilter::epoch_to),
      field("loglevel_max", &LogFilter::loglevel_max),
      field("error_only", &LogFilter::error_only),
      field("limit", &LogFilter::limit),
      field("offset", &LogFilter::offset),
      field("job_id", &LogFilter::job_id),
      field("job_ids", &LogFilter::job_ids),
  };
  return table;
}

const json::Fields<LogLine>& LogLine::fields() {
  static const json::Fields<LogLine> table{
      "LogLine",
      field("content", &LogLine::content),
      field("job_id", &LogLine::job_id),
      field("src", &LogLine::src),
      field("stream", &LogLine::stream),
      field("timestamp_ms", &LogLine::timestamp_ms),
  };
  return table;
}

const json::Fields<LogEntryView>& LogEntryView::fields() {
  static const json::Fields<LogEntryView> table{
      "LogEntryView",
      field("content", &LogEntryView::content),
      field("epoch", &LogEntryView::epoch),
      field("error", &LogEntryView::error),
      field("job_id", &LogEntryView::job_id),
      field("src", &LogEntryView::src),
  };
  return table;
}

}  // namespace zelk
