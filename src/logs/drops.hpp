// The lines that the store's limits drop, tallied by source, so that each gap in a source is
// marked by one entry of its own saying what was dropped and why.
//
// A tally opens with a source's first dropped line. It is reported when the drop ends: before the
// source's next accepted line, at most once a wall-clock second per source, or when the producer
// says its output has ended, whatever the time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logs/config.hpp"

namespace zelk::logs {

enum class DropCause : std::uint8_t { RateLimited, TooLarge, QueueFull };

// The lines dropped from one source since its last report.
struct DropTally {
  std::uint64_t rate_limited = 0;
  std::uint64_t too_large = 0;
  std::uint64_t longest = 0;  // bytes of the longest line dropped as too large
  std::uint64_t queue_full = 0;

  bool empty() const { return rate_limited == 0 && too_large == 0 && queue_full == 0; }
  void add(const DropTally& other);
};

// The text of a report, for example "zelk_proc_server: dropped 4800 lines: more than 100 lines a
// second after a burst of 200".
std::string drop_notice(const DropTally& tally, const LoggerConfig& config);

class DropLedger {
 public:
  // Tracks at most `max_sources` sources; a drop beyond them is only counted by the logger.
  explicit DropLedger(std::uint64_t max_sources) : max_sources_(max_sources) {}

  // Counts one dropped line of `bytes` bytes.
  void count(std::string_view source, DropCause cause, std::uint64_t bytes);
  // Whether any source holds a tally; a cheap test for the path of every accepted line.
  bool pending() const { return pending_.load(std::memory_order_relaxed) != 0; }
  // The source's tally, taken out, when it holds one and may report it at second `now`: once a
  // second, unless the source's output has `ended`.
  std::optional<DropTally> take(std::string_view source, std::uint64_t now, bool ended);
  // Returns a tally whose report could not be queued.
  void restore(std::string_view source, const DropTally& tally);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    DropTally tally;
    std::optional<std::uint64_t> reported;  // second of the last report
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::atomic<std::uint64_t> pending_{0};  // entries whose tally is not empty
  std::uint64_t max_sources_;
};

}  // namespace zelk::logs
