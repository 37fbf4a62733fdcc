/*
 * Limits each source with a token bucket that turns into a timed block when the source stays over
 * its rate. check does it all under one mutex, with times in seconds given by the caller; a new
 * source starts with a full bucket and, at capacity, displaces the one seen longest ago.
 */
#include "logs/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace zelk::logs {

RateLimiter::RateLimiter(const LoggerConfig& config)
    : rate_(config.rate_per_sec ? static_cast<double>(*config.rate_per_sec) : 0.0),
      max_tracked_sources_(std::max<std::uint64_t>(config.max_tracked_sources, 1)),
      burst_(std::max<std::uint32_t>(config.burst, 1)),
      grace_secs_(std::max<std::uint32_t>(config.grace_secs, 1)),
      block_secs_(std::max<std::uint32_t>(config.block_secs, 1)),
      enabled_(config.rate_per_sec.value_or(0) != 0) {}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

RateDecision RateLimiter::check(std::string_view source, std::uint64_t now) {
  if (!enabled_) return RateDecision::Allow;
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_tracked_sources_) {
      auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(std::string(source), SourceBucket{std::nullopt, double(burst_), now, now, 0}).first;
  }
  auto& bucket = it->second;
  bucket.last_seen = now;
  if (bucket.blocked_until > now) return RateDecision::Blocked;
  if (bucket.blocked_until != 0) {
    bucket = SourceBucket{std::nullopt, double(burst_), now, now, 0};
  } else if (now > bucket.last_refill) {
    // With rate 5, burst 10 and 2 tokens left, one second gives 7 and two give 10, not 12.
    bucket.tokens = std::min(double(burst_), bucket.tokens + double(now - bucket.last_refill) * rate_);
    bucket.last_refill = now;
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    bucket.violation_start.reset();
    return RateDecision::Allow;
  }
  if (!bucket.violation_start) bucket.violation_start = now;
  // The first refused second counts as 1: with a grace of 3, refusals at 100 and 101 are Limited
  // and one at 102 is Blocked, unless an allowed entry between them reset the start.
  const std::uint64_t elapsed = (now >= *bucket.violation_start ? now - *bucket.violation_start : 0) + 1;
  if (elapsed < grace_secs_) return RateDecision::Limited;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, which would end the block at once.
  bucket.blocked_until = now > kMax - block_secs_ ? kMax : now + block_secs_;
  bucket.tokens = 0;
  bucket.violation_start.reset();
  return RateDecision::Blocked;
}

}  // namespace zelk::logs
