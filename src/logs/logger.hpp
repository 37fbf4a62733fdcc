// The file log store: one handle per process, shared by reference counting.
//
// `log` decides in the caller's thread, without waiting, whether an entry is accepted (size,
// per-source rate, source check, room in the queue); an accepted entry is formatted and queued to
// the writer thread, every refusal is counted. What the limits drop from a source is also marked in
// that source by one entry when the drop ends (see drops.hpp), and in the daemon's log. Queries and deletions
// read and remove the day files directly, after the writer has acknowledged that every line accepted before
// them is on disk. Releasing the last reference drains the queue and stops the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "logs/channel.hpp"
#include "logs/config.hpp"
#include "logs/drops.hpp"
#include "logs/line.hpp"
#include "logs/query.hpp"
#include "logs/rate_limiter.hpp"
#include "logs/source_index.hpp"

namespace zelk::logs {

struct LoggerCounters {
  std::atomic<std::uint64_t> dropped_full_level0{0};
  std::atomic<std::uint64_t> dropped_full_level10{0};
  std::atomic<std::uint64_t> dropped{0};  // shut down, invalid source, writer gone, full at another level
  std::atomic<std::uint64_t> rate_limited{0};
  std::atomic<std::uint64_t> too_large{0};
  std::atomic<std::uint64_t> write_failed{0};  // accepted, then lost to a failed write
};

class Logger {
 public:
  // The writer waits for room in a full queue instead of dropping.
  static constexpr std::uint8_t kWaitWhenFull = 1;

  static Result<std::shared_ptr<Logger>, LoggerError> start(LoggerConfig config);
  static Result<std::shared_ptr<Logger>, LoggerError> start_with_policy(LoggerConfig config,
                                                                        std::uint8_t overflow_policy);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(LogEntry entry);
  // The first checks of `log` (shut down, size, rate), for callers that build the rest of the
  // entry only once it passes; `enqueue` does the rest.
  bool admit(std::string_view src, std::size_t content_bytes);
  void enqueue(const LogEntry& entry);
  // Counts a line of `bytes` bytes that its producer dropped because it was longer than the store
  // accepts.
  void count_too_large(std::string_view src, std::uint64_t bytes);
  // The producer's output to `like.src` has ended: what was dropped from it since its last report
  // is reported now, as an entry with the tags and level of `like`.
  void settle(const LogEntry& like);

  void flush();
  void shutdown();

  const LoggerConfig& config() const { return config_; }
  const LoggerCounters& counters() const { return counters_; }

  // Newest first; at most the query's limit.
  Result<std::vector<LogEntry>, LoggerError> query(const LogQuery& query) const;
  // Ascending by bytes.
  Result<SourceList, LoggerError> list_sources(std::string_view prefix) const;
  // Removes the day files dated on or before the cutoff's UTC day (every one for 4294967295) of
  // the sources matching the prefix.
  Result<DeleteReport, LoggerError> delete_before(std::string_view prefix, std::uint32_t cutoff) const;
  // The same for the sources listed and every source below them, from one listing of `all`.
  DeleteReport delete_below(const SourceList& all, const SourceList& prefixes, std::uint32_t cutoff) const;

  // Query or deletion after the writer has acknowledged every line accepted so far.
  Result<std::vector<LogEntry>, LoggerError> flush_then_query(const LogQuery& query) const;
  Result<DeleteReport, LoggerError> flush_then_delete(std::string_view prefix, std::uint32_t cutoff) const;
  // Waits, at most `flush_ack_timeout_ms`, until every line accepted so far is on disk and the
  // sources it made are known. False when the wait ran out.
  bool await_writer() const;

 private:
  Logger(LoggerConfig config, std::uint8_t policy);
  Result<SourceList, LoggerError> job_sources(std::uint32_t job, std::string_view prefix) const;
  // A walk of the root and the index's generation when it began.
  struct Scan {
    std::shared_ptr<const SourceList> sources;
    std::uint64_t generation = 0;
  };
  // The walk of the root, reused while it is younger than 5 seconds and the index has let none of
  // the writer's sources go since: the writer's own sources are known at once, those of other
  // programs within that time.
  Result<Scan, LoggerError> scan_sources() const;
  void clear_source_cache() const;
  // Queues the report of the source's drops ahead of `like`, an entry of that source.
  void report_drops(const LogEntry& like, bool ended);
  WriterChannel::Sent send(const LogEntry& entry, std::uint64_t now);

  LoggerConfig config_;
  RateLimiter rate_limiter_;
  DropLedger drops_;
  std::shared_ptr<WriterChannel> channel_;
  std::shared_ptr<SourceIndex> index_;
  std::mutex writer_mutex_;
  std::thread writer_thread_;
  mutable LoggerCounters counters_;
  std::uint8_t overflow_policy_;
  std::atomic<bool> shut_down_{false};
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const SourceList> cached_sources_;
  mutable std::uint64_t cached_at_ms_ = 0;
  mutable std::uint64_t cached_generation_ = 0;
};

}  // namespace zelk::logs
