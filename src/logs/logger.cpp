/*
 * Takes log entries in the caller's thread and hands them as finished lines to one writer thread
 * over a channel. An entry passes admit, then enqueue, which first queues a pending report of
 * drops and then the line itself; both go through send, where path and line are built. The atomic
 * shut_down_ flag turns admit, flush and settle off, and shutdown sets it before it asks the
 * writer to end. Refused entries are counted in counters_, those due to a limit or a full queue
 * also in drops_.
 */
#include "logs/logger.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <system_error>

#include "base/log.hpp"
#include "logs/writer.hpp"

namespace zelk::logs {

namespace {
constexpr std::string_view kTarget = "zelk_proc_server::logs";
}  // namespace

Logger::Logger(LoggerConfig config, std::uint8_t policy)
    : config_(std::move(config)),
      rate_limiter_(config_),
      drops_(std::max<std::uint64_t>(config_.max_tracked_sources, 1)),
      channel_(std::make_shared<WriterChannel>(config_.channel_capacity)),
      index_(std::make_shared<SourceIndex>(config_.max_known_sources)),
      overflow_policy_(policy) {}

Result<std::shared_ptr<Logger>, LoggerError> Logger::start(LoggerConfig config) {
  // send compares the policy with kWaitWhenFull, 1, alone; the 2 means that a full queue refuses
  // the line instead of holding up the caller.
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
            log::error(kTarget, "zelk-logger: writer stopped", {{"error", e.what()}});
          }
          channel->close_receiver();
        });
  } catch (const std::system_error& e) {
    // No thread exists to answer a shutdown request, so the flag is set here and the destructor's
    // shutdown returns at once instead of waiting for an acknowledgement.
    logger->shut_down_ = true;
    return unexpected(LoggerError::os(e.code().value()));
  }
  return logger;
}

Logger::~Logger() { shutdown(); }

// Size comes before rate, so an oversized entry spends none of its source's tokens. A refusal
// after shutdown is counted but leaves no mark in the ledger.
bool Logger::admit(std::string_view src, std::size_t content_bytes) {
  if (shut_down_.load(std::memory_order_acquire)) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (content_bytes > kMaxContentBytes) {
    count_too_large(src, content_bytes);
    return false;
  }
  if (rate_limiter_.enabled() && rate_limiter_.check(src, config_.wall_clock_s()) != RateDecision::Allow) {
    counters_.rate_limited.fetch_add(1, std::memory_order_relaxed);
    drops_.count(src, DropCause::RateLimited, content_bytes);
    return false;
  }
  return true;
}

void Logger::count_too_large(std::string_view src, std::uint64_t bytes) {
  counters_.too_large.fetch_add(1, std::memory_order_relaxed);
  drops_.count(src, DropCause::TooLarge, bytes);
}

// One `now` serves both the file and the line, so an entry with epoch 0 that arrives around
// midnight is stamped with the day of the file it goes to.
WriterChannel::Sent Logger::send(const LogEntry& entry, std::uint64_t now) {
  auto path = day_file_path(config_.dir, entry.src, now);
  if (!path) return WriterChannel::Sent::Gone;
  return channel_->send_line(WriteMsg{std::move(*path), format_line(entry, now)},
                             overflow_policy_ == kWaitWhenFull);
}

void Logger::report_drops(const LogEntry& like, bool ended) {
  const auto now = config_.wall_clock_s();
  auto tally = drops_.take(like.src, now, ended);
  if (!tally) return;
  const LogEntry notice{like.src, like.tags, drop_notice(*tally, config_), 0, 0, like.level};
  // The notice bypasses enqueue, so its own refusal is not counted; the tally goes back to the
  // ledger instead, for a later report.
  if (send(notice, now) != WriterChannel::Sent::Ok) return drops_.restore(like.src, *tally);
  log::warn(kTarget, "log lines dropped",
            {{"source", like.src},
             {"rate_limited", tally->rate_limited},
             {"too_large", tally->too_large},
             {"queue_full", tally->queue_full}});
}

void Logger::settle(const LogEntry& like) {
  if (drops_.pending() && !shut_down_.load(std::memory_order_acquire)) report_drops(like, true);
}

void Logger::enqueue(const LogEntry& entry) {
  if (drops_.pending()) report_drops(entry, false);
  const auto sent = send(entry, config_.wall_clock_s());
  if (sent == WriterChannel::Sent::Ok) return;
  if (sent == WriterChannel::Sent::Full) drops_.count(entry.src, DropCause::QueueFull, entry.content.size());
  // Full at level 0 or 10 has a counter of its own; Full at level 5, say, shares the general one
  // with Gone.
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
  // A refused request brings no acknowledgement, so the counts are compared once more: the writer
  // may have caught up since the first look.
  if (!channel_->send_control(FlushMsg{std::move(ack)})) return channel_->flushed() >= channel_->accepted();
  return done.wait_for(std::chrono::milliseconds(config_.flush_ack_timeout_ms)) == std::future_status::ready;
}

void Logger::shutdown() {
  bool expected = false;
  // The first caller alone goes on; a later or concurrent one returns at once, even while the
  // queue is still draining.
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
