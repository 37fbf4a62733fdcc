// A log root in a fresh temporary folder, clocks that tests move by hand, and file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "logs/config.hpp"
#include "logs/line.hpp"
#include "support/temp_dir.hpp"

namespace zelk::logs::testing {

struct TempRoot {
  zelk::testing::TempDir dir{"zelk-logs"};
  const std::filesystem::path path = dir.path();
  std::string str() const { return path.string(); }
};

struct FakeClock {
  std::atomic<std::uint64_t> wall_s{1766102400};  // 2025-12-19 00:00:00 UTC
  std::atomic<std::uint64_t> steady_ms{1000000};
};

// The defaults with the root, the fake clocks, and flushes only when asked unless a test says so.
inline LoggerConfig config_for(const TempRoot& root, FakeClock& clock) {
  LoggerConfig config;
  config.dir = root.str();
  config.flush_interval_ms = 3600000;
  config.wall_clock_s = [&clock] { return clock.wall_s.load(); };
  config.steady_clock_ms = [&clock] { return clock.steady_ms.load(); };
  return config;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the modification time to noon UTC of the given date.
inline void set_mtime(const std::filesystem::path& path, int year, unsigned month, unsigned day) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(days_from_civil(year, month, day) * 86400 + 43200);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string line(std::uint32_t epoch, const std::string& tags, const std::string& content) {
  return std::to_string(epoch) + "\t0\t0\t" + tags + "\t" + content + "\n";
}

}  // namespace zelk::logs::testing
