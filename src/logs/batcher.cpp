#include "logs/batcher.hpp"

namespace zelk::logs {

void LogBatcher::push(LogBatchEntry record) const {
  // A line that the store refuses costs only its source and the admission check.
  const auto job = record.job_id != 0 ? std::optional(record.job_id) : std::nullopt;
  auto source = build_record_source(record.context_name, record.src, job);
  if (!logger_->admit(source, record.content.size())) return;
  logger_->enqueue(std::move(record).into_log_entry(std::move(source)));
}

}  // namespace zelk::logs
