#include "logs/batcher.hpp"

namespace zelk::logs {

void log_record(Logger& logger, LogBatchEntry record) {
  const auto job = record.job_id != 0 ? std::optional(record.job_id) : std::nullopt;
  auto source = build_record_source(record.context_name, record.src, job);
  if (!logger.admit(source, record.content.size())) return;
  logger.enqueue(std::move(record).into_log_entry(std::move(source)));
}

}  // namespace zelk::logs
