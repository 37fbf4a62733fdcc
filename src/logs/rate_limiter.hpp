// Per-source admission: a token bucket of `burst` tokens refilled at `rate` a second; a source
// that keeps finding none for `grace_secs` is blocked for `block_secs`.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logs/config.hpp"

namespace zelk::logs {

enum class RateDecision : std::uint8_t { Allow, Limited, Blocked };

struct SourceBucket {
  std::optional<std::uint64_t> violation_start;
  double tokens = 0;
  std::uint64_t last_refill = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t blocked_until = 0;
};

class RateLimiter {
 public:
  explicit RateLimiter(const LoggerConfig& config);

  bool enabled() const { return enabled_; }
  // Decides for one entry of `source` at the wall-clock second `now`.
  RateDecision check(std::string_view source, std::uint64_t now);
  std::size_t tracked() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  double rate_;
  std::uint64_t max_tracked_sources_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SourceBucket, Hash, std::equal_to<>> buckets_;
  std::uint32_t burst_;
  std::uint32_t grace_secs_;
  std::uint32_t block_secs_;
  bool enabled_;
};

}  // namespace zelk::logs
