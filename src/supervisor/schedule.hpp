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

// When an action last fired: the clock at that tick, and the tick's own place on the scheduler's
// schedule, which is `at` less the tick's jitter. Cron counts from `at`; an interval counts from
// `scheduled`, so that an interval of a whole number of periods is due at exactly that many ticks
// whatever the timer's jitter.
struct Firing {
  Instant at;
  Instant scheduled;
};

// How late a tick taken at `taken` is to its place `due` on a schedule of `period`, as far as that
// counts as the timer's jitter: a tenth of the period at most. A tick later than that was held up,
// or follows missed ones in a burst; it counts from about when it was taken, so that a burst fires
// an interval once.
std::chrono::nanoseconds tick_jitter(std::chrono::steady_clock::time_point due,
                                     std::chrono::steady_clock::time_point taken,
                                     std::chrono::nanoseconds period);

enum class ScheduleVerdict : std::uint8_t { NotYetInWindow, PastWindow, AtInstanceLimit, NotDue, Due };

struct ScheduleDecision {
  ScheduleVerdict verdict = ScheduleVerdict::NotDue;
  // The parser's message when the cron text was refused; the interval is still considered.
  std::string cron_error;

  bool operator==(const ScheduleDecision&) const = default;
};

// The window test, then the instance limit, then due by cron or by interval, both measured from
// the last firing. A cron schedule that has not fired is measured from the Unix epoch, so it is due
// at once; an interval is due when it has not fired or `interval_ms` has passed since.
ScheduleDecision decide_schedule(const SchedulePolicy& policy, const std::optional<Firing>& last_fired,
                                 std::uint32_t active_instances, Instant now);

}  // namespace zelk::supervisor
