// The handle through which job output reaches the log store. Copies share one store; a push
// never waits, and what the store refuses it only counts.
#pragma once

#include <memory>

#include "logs/logger.hpp"
#include "logs/record.hpp"

namespace zelk::logs {

// Hands one record to the store as an entry; a record that the store refuses costs only its
// source and the admission check.
void log_record(Logger& logger, LogBatchEntry record);
// The source under which the store keeps a record.
std::string record_source(const LogBatchEntry& record);

class LogBatcher {
 public:
  explicit LogBatcher(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  void push(LogBatchEntry record) const { log_record(*logger_, std::move(record)); }
  // The two steps of push for a producer that sends many lines under one source, built once with
  // build_record_source: a line that the store refuses then costs no record at all.
  bool admit(std::string_view source, std::size_t content_bytes) const {
    return logger_->admit(source, content_bytes);
  }
  void push_admitted(std::string source, LogBatchEntry record) const {
    logger_->enqueue(std::move(record).into_log_entry(std::move(source)));
  }
  // Counts a line of `bytes` bytes that the producer dropped for being longer than
  // kMaxContentBytes.
  void count_too_large(std::string_view source, std::uint64_t bytes) const {
    logger_->count_too_large(source, bytes);
  }
  // The producer's output under `source` has ended; `like` gives the tags of the report of what
  // the store dropped from it.
  void settle(LogBatchEntry like) const;

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace zelk::logs
