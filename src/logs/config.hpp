// The log store's settings and its error type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelk::logs {

// The largest content, in bytes before escaping, that the store accepts for one line.
inline constexpr std::size_t kMaxContentBytes = 2048;

struct LoggerConfig {
  std::string dir;                                  // log root; see default_log_dir
  std::optional<std::uint32_t> rate_per_sec = 100;  // tokens per source per second; absent or 0: no limit
  std::uint64_t channel_capacity = 100000;          // lines the writer queue holds
  std::uint64_t flush_interval_ms = 100;            // longest time a line waits in a buffer; 0 counts as 1
  std::uint64_t write_buffer_bytes = 262144;
  std::uint64_t max_open_files = 128;  // 0 counts as 1
  std::uint64_t max_file_bytes = 268435456;
  std::uint64_t max_rotated_files = 8;
  std::uint64_t max_tracked_sources = 4096;
  std::uint64_t max_known_sources = 4096;  // new sources the index keeps until a walk sees them
  std::uint32_t burst = 200;
  std::uint32_t grace_secs = 3;
  std::uint32_t block_secs = 30;
  bool sync_on_close = false;

  // The longest a reader waits for the writer to acknowledge a flush, so that a stuck disk cannot
  // hang a query or a deletion.
  std::uint64_t flush_ack_timeout_ms = 1000;
  // Wall clock in whole seconds since the Unix epoch (0 before it): line stamps, day files, rate.
  std::function<std::uint64_t()> wall_clock_s;
  // Monotonic clock in milliseconds: the age of the source scan cache.
  std::function<std::uint64_t()> steady_clock_ms;

  // The defaults, with `dir` from default_log_dir and the system clocks.
  LoggerConfig();
};

// zelk/var/logs under HOME when it is set and not empty, else under the account's home folder,
// else under "/tmp". Reads the environment and the account entry on every call.
std::string default_log_dir();

std::uint64_t steady_now_ms();

struct LoggerError {
  enum class Kind : std::uint8_t {
    InvalidSrc,
    TooManyParts,
    Io,
    ChannelClosed,
    ShutDown,
    MessageTooLarge,
    RateLimited
  };

  Kind kind = Kind::Io;
  std::string text_value;  // the source, or the system error's text for Io
  std::uint64_t a = 0;     // part count, size, or seconds to wait
  std::uint64_t b = 0;     // maximum size

  static LoggerError invalid_src(std::string src) { return {Kind::InvalidSrc, std::move(src)}; }
  static LoggerError too_many_parts(std::string src, std::uint64_t parts) {
    return {Kind::TooManyParts, std::move(src), parts};
  }
  static LoggerError io(std::string message) { return {Kind::Io, std::move(message)}; }
  // An Io error from an error number, as "{description} (os error {code})".
  static LoggerError os(int code);

  std::string text() const;
};

}  // namespace zelk::logs
