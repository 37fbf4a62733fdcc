/*
 * Checks how the limiter spends and refills a bucket per source, when refusals turn into a block,
 * and how the number of tracked sources stays bounded. Each case passes the time in as seconds, so
 * nothing waits.
 */
#include "logs/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace zelk::logs {
namespace {

int allowed(RateLimiter& limiter, std::string_view source, std::uint64_t now, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limiter.check(source, now) == RateDecision::Allow;
  return n;
}

TEST(RateLimiter, BurstThenRateAndNoBlockWhileTheClockMoves) {
  LoggerConfig config;
  RateLimiter limiter(config);
  EXPECT_EQ(allowed(limiter, "a", 100, 250), 200);
  EXPECT_EQ(limiter.check("a", 100), RateDecision::Limited);
  // Each second adds 100 to the emptied bucket, so 50 of the 150 tries are refused, yet no block
  // follows.
  for (std::uint64_t now = 101; now < 110; ++now) EXPECT_EQ(allowed(limiter, "a", now, 150), 100) << now;
  EXPECT_EQ(allowed(limiter, "b", 100, 1), 1);
}

TEST(RateLimiter, BlocksAfterTheGraceTime) {
  LoggerConfig config;
  config.grace_secs = 1;
  config.burst = 2;
  config.rate_per_sec = 1;
  RateLimiter limiter(config);
  EXPECT_EQ(allowed(limiter, "a", 10, 2), 2);
  EXPECT_EQ(limiter.check("a", 10), RateDecision::Blocked);
  // The block began at second 10 and lasts 30 seconds: it still holds at 39 and is over at 40.
  EXPECT_EQ(limiter.check("a", 39), RateDecision::Blocked);
  EXPECT_EQ(allowed(limiter, "a", 40, 3), 2);  // the block has run out: a full bucket
}

TEST(RateLimiter, DisabledAndEviction) {
  LoggerConfig config;
  config.rate_per_sec = 0;
  RateLimiter off(config);
  // A rate of 0 turns limiting off, and no source takes up a slot.
  EXPECT_EQ(allowed(off, "a", 1, 1000), 1000);
  EXPECT_EQ(off.tracked(), 0u);

  config.rate_per_sec = 100;
  config.max_tracked_sources = 3;
  RateLimiter limiter(config);
  limiter.check("old", 1);
  limiter.check("b", 2);
  limiter.check("c", 3);
  allowed(limiter, "old", 1, 199);  // drains "old" without making it recent
  limiter.check("d", 4);            // evicts "old", the least recently seen
  EXPECT_EQ(limiter.tracked(), 3u);
  EXPECT_EQ(allowed(limiter, "old", 4, 250), 200);  // a fresh bucket
}

}  // namespace
}  // namespace zelk::logs
