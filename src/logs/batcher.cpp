/*
 * Derives a record's source and passes its entry to the logger. The source is built before the
 * record is moved from, and log_record converts the record only after admit has accepted its size.
 */
#include "logs/batcher.hpp"

namespace zelk::logs {

std::string record_source(const LogBatchEntry& record) {
  const auto job = record.job_id != 0 ? std::optional(record.job_id) : std::nullopt;
  return build_record_source(record.context_name, record.src, job);
}

void log_record(Logger& logger, LogBatchEntry record) {
  auto source = record_source(record);
  if (!logger.admit(source, record.content.size())) return;
  logger.enqueue(std::move(record).into_log_entry(std::move(source)));
}

void LogBatcher::settle(LogBatchEntry like) const {
  auto source = record_source(like);
  logger_->settle(std::move(like).into_log_entry(std::move(source)));
}

}  // namespace zelk::logs
