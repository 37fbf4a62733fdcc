// The scheduler's decisions for one action, as pure functions of its schedule policy, the time it
// last fired, the number of its scheduled jobs still open and the current time. The scheduler's
// loop does the store queries and job creation around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "records/action_policies.hpp"
#include "supervisor/cron.hpp"

namespace zelk::supervisor {

// A cron text (blanks count) or an interval makes an action scheduled.
bool has_schedule(const SchedulePolicy& policy);

enum class ScheduleWindow : std::uint8_t { NotYet, Open, Past };

// `start_time` and `end_time` are whole seconds, both inside the window; 0 leaves a side open.
ScheduleWindow schedule_window(const SchedulePolicy& policy, Instant now);

// `nr_of_instances`, or 1 when it is absent; 0 never lets the action fire.
std::uint32_t instance_limit(const SchedulePolicy& policy);

// One tick of the scheduler as its decisions see it: the wall clock, which cron and the window
// read, and the tick's place on the monotonic clock, on which intervals are measured, so that a
// step of the wall clock moves no interval.
struct Tick {
  Instant wall;
  std::chrono::steady_clock::time_point place;
};

// When an action last fired: the tick at which it did.
using Firing = Tick;

// The places of the scheduler's ticks on a schedule of `period`. A tick's place is its place on
// the schedule as far as it is late by the timer's jitter (a tenth of the period at most), so an
// interval of a whole number of periods is due at exactly that many ticks; a tick held up longer
// counts from about when it was taken. A tick that was already due when the one before it was taken,
// and follows it at once (within a tenth of the period), was missed and comes in the burst that
// follows a stall: it shares the place of the one before, so that a burst fires an interval once,
// however short the interval. Ticks that run late one after another, a period or so apart, as under
// a loop that stays busy, each have a place of their own, so that a lasting lag never stops time.
class TickPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TickPlaces(std::chrono::nanoseconds period) : period_(period) {}

  // The place of the tick due at `due` and taken at `taken`.
  Clock::time_point take(Clock::time_point due, Clock::time_point taken);

 private:
  std::chrono::nanoseconds period_;
  std::optional<Clock::time_point> last_taken_;
  Clock::time_point last_place_;
};

enum class ScheduleVerdict : std::uint8_t { NotYetInWindow, PastWindow, AtInstanceLimit, NotDue, Due };

struct ScheduleDecision {
  ScheduleVerdict verdict = ScheduleVerdict::NotDue;
  // The parser's message when the cron text was refused; the interval is still considered.
  std::string cron_error;

  bool operator==(const ScheduleDecision&) const = default;
};

// The window test, then the instance limit, then due by cron or by interval, both measured from
// the last firing. A cron schedule that has not fired is measured from the Unix epoch, so it is due
// at once; after the wall clock has stepped back past the last firing, from that firing as the
// clock now places it, so that the schedule goes on at its next time on the new clock. An interval
// is due when it has not fired or `interval_ms` has passed since on the monotonic clock.
ScheduleDecision decide_schedule(const SchedulePolicy& policy, const std::optional<Firing>& last_fired,
                                 std::uint32_t active_instances, const Tick& now);

}  // namespace zelk::supervisor
