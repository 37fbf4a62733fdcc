/*
 * Readings come from the system clock, and results that would fall before the epoch become 0
 * because the unsigned return type cannot hold them.
 */
#include "base/clock.hpp"

#include <chrono>

namespace zelk {

namespace {
std::int64_t since_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::uint64_t now_ms() {
  const auto ms = since_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t now_s() { return now_ms() / 1000; }

std::uint64_t ms_ago(std::uint64_t age_ms) {
  const auto now = now_ms();
  // Now 5000 with age 7000 gives 0, not a wrapped huge number.
  return age_ms > now ? 0 : now - age_ms;
}

}  // namespace zelk
