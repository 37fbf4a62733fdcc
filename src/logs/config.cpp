#include "logs/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace zelk::logs {

namespace {

std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::uint64_t steady_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LoggerConfig::LoggerConfig() : dir(default_log_dir()), wall_clock_s(now_s), steady_clock_ms(steady_now_ms) {}

std::string default_log_dir() {
  std::string home;
  if (auto value = env::get("HOME"); value && !value->empty()) {
    home = *value;
  } else if (auto account = account_home()) {
    home = *account;
  } else {
    home = "/tmp";
  }
  return home + "/zelk/var/logs";
}

LoggerError LoggerError::os(int code) { return io(os_error(code)); }

std::string LoggerError::text() const {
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
