#include "logs/logger.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <system_error>

#include "logs/writer.hpp"

namespace zelk::logs {

Logger::Logger(LoggerConfig config, std::uint8_t policy)
    : config_(std::move(config)),
      rate_limiter_(config_),
      channel_(std::make_shared<WriterChannel>(config_.channel_capacity)),
      index_(std::make_shared<SourceIndex>(config_.max_known_sources)),
      overflow_policy_(policy) {}

Result<std::shared_ptr<Logger>, LoggerError> Logger::start(LoggerConfig config) {
  return start_with_policy(std::move(config), 2);
}

Result<std::shared_ptr<Logger>, LoggerError> Logger::start_with_policy(LoggerConfig config,
                                                                       std::uint8_t overflow_policy) {
  std::shared_ptr<Logger> logger(new Logger(std::move(config), overflow_policy));
  try {
    logger->writer_thread_ =
        // The thread ends before the logger does, so the counter outlives it.
        std::thread([channel = logger->channel_, config = logger->config_, index = logger->index_,
                     lost = &logger->counters_.write_failed]() mutable {
          pthread_setname_np(pthread_self(), "zelk-logger");
          try {
            writer_thread_main(channel, std::move(config), std::move(index), lost);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "zelk-logger: writer stopped: %s\n", e.what());
          }
          channel->close_receiver();
        });
  } catch (const std::system_error& e) {
    logger->shut_down_ = true;
    return unexpected(LoggerError::os(e.code().value()));
  }
  return logger;
}

Logger::~Logger() { shutdown(); }

bool Logger::admit(std::string_view src, std::size_t content_bytes) {
  if (shut_down_.load(std::memory_order_acquire)) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (content_bytes > kMaxContentBytes) {
    counters_.too_large.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (rate_limiter_.enabled() && rate_limiter_.check(src, config_.wall_clock_s()) != RateDecision::Allow) {
    counters_.rate_limited.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Logger::enqueue(const LogEntry& entry) {
  const auto now = config_.wall_clock_s();
  auto path = day_file_path(config_.dir, entry.src, now);
  if (!path) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto sent = channel_->send_line(WriteMsg{std::move(*path), format_line(entry, now)},
                                        overflow_policy_ == kWaitWhenFull);
  if (sent == WriterChannel::Sent::Ok) return;
  auto& counter = sent == WriterChannel::Sent::Gone ? counters_.dropped
                  : entry.level == 0                ? counters_.dropped_full_level0
                  : entry.level == 10               ? counters_.dropped_full_level10
                                                    : counters_.dropped;
  counter.fetch_add(1, std::memory_order_relaxed);
}

void Logger::log(LogEntry entry) {
  if (admit(entry.src, entry.content.size())) enqueue(entry);
}

void Logger::flush() {
  if (!shut_down_.load(std::memory_order_acquire)) channel_->send_control(FlushMsg{});
}

bool Logger::await_writer() const {
  if (channel_->flushed() >= channel_->accepted()) return true;
  std::promise<void> ack;
  auto done = ack.get_future();
  if (!channel_->send_control(FlushMsg{std::move(ack)})) return channel_->flushed() >= channel_->accepted();
  return done.wait_for(std::chrono::milliseconds(config_.flush_ack_timeout_ms)) == std::future_status::ready;
}

void Logger::shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true)) return;
  std::promise<void> ack;
  auto done = ack.get_future();
  if (channel_->send_control(ShutdownMsg{std::move(ack)})) done.wait();
  channel_->close_senders();
  std::lock_guard lock(writer_mutex_);
  if (writer_thread_.joinable()) writer_thread_.join();
}

Result<std::vector<LogEntry>, LoggerError> Logger::flush_then_query(const LogQuery& q) const {
  await_writer();
  return query(q);
}

Result<DeleteReport, LoggerError> Logger::flush_then_delete(std::string_view prefix,
                                                            std::uint32_t cutoff) const {
  await_writer();
  return delete_before(prefix, cutoff);
}

}  // namespace zelk::logs
