/*
 * Supplies the run-time defaults of the logger settings and the texts of its errors. A new
 * LoggerConfig resolves its folder at once but stores the clocks as functions, so a caller can
 * replace them before use.
 */
#include "logs/config.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace zelk::logs {

// The steady clock's zero point is arbitrary, so only differences between two readings mean
// anything.
std::uint64_t steady_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LoggerConfig::LoggerConfig() : dir(default_log_dir()), wall_clock_s(now_s), steady_clock_ms(steady_now_ms) {}

std::string default_log_dir() { return paths::user_home().value_or("/tmp") + "/zelk/var/logs"; }

LoggerError LoggerError::os(int code) { return io(os_error(code)); }

std::string LoggerError::text() const {
  // The meaning of `a` depends on the kind: three parts, 5000 bytes or a wait of 30 seconds.
  switch (kind) {
    case Kind::InvalidSrc: return fmt::format("invalid log src '{}'", text_value);
    case Kind::TooManyParts: return fmt::format("log src '{}' has {} parts, max is 3", text_value, a);
    case Kind::Io: return fmt::format("logger I/O error: {}", text_value);
    case Kind::ChannelClosed: return "logger channel closed";
    case Kind::ShutDown: return "logger already shut down";
    case Kind::MessageTooLarge: return fmt::format("log message too large: {} bytes (max {})", a, b);
    case Kind::RateLimited:
      return fmt::format("log source '{}' rate-limited (retry after {}s)", text_value, a);
  }
  return text_value;
}

}  // namespace zelk::logs
