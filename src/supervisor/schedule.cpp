/*
 * Decides whether an action fires at a given tick. The window is tested first, then the instance
 * limit, then cron and last the interval, and the first refusal ends the decision. Cron and the
 * window read the tick's wall time, while intervals read its monotonic place, which `TickPlaces`
 * works out from when a tick was due and when it was taken. `TickPlaces` alone keeps state between
 * calls, so its ticks must be given in order.
 */
#include "supervisor/schedule.hpp"

#include <algorithm>

namespace zelk::supervisor {

namespace {

// The last firing on the wall clock as it reads now. While the clock reads at or after it, that
// is the reading at the firing; a clock stepped back before it has no such reading any more, and
// the firing lies the monotonic time since then before now.
Instant cron_reference(const std::optional<Firing>& last_fired, const Tick& now) {
  if (!last_fired) return Instant{};
  if (now.wall >= last_fired->wall) return last_fired->wall;
  // Fired at 10:00:00, and 30 s later the clock reads 09:00:00: the reference is 08:59:30.
  return now.wall - (now.place - last_fired->place);
}

bool due_by_cron(const CronSchedule& schedule, const std::optional<Firing>& last_fired, const Tick& now) {
  const auto next = next_fire_after(schedule, cron_reference(last_fired, now));
  return next && *next <= now.wall;
}

bool due_by_interval(std::uint32_t interval_ms, const std::optional<Firing>& last_fired, const Tick& now) {
  if (interval_ms == 0) return false;
  return !last_fired || now.place - last_fired->place >= std::chrono::milliseconds{interval_ms};
}

}  // namespace

TickPlaces::Clock::time_point TickPlaces::take(Clock::time_point due, Clock::time_point taken) {
  // With a period of 1000 ms, a tick due at 5000 and taken at 5030 gets place 5000, and one taken
  // at 8000 gets 7900. The tick due at 6000 and taken at 8001 then keeps 7900.
  if (!last_taken_ || due > *last_taken_ || taken - *last_taken_ >= period_ / 10)
    last_place_ =
        taken - std::clamp<std::chrono::nanoseconds>(taken - due, std::chrono::nanoseconds{0}, period_ / 10);
  last_taken_ = taken;
  return last_place_;
}

bool has_schedule(const SchedulePolicy& policy) { return !policy.cron.empty() || policy.interval_ms != 0; }

ScheduleWindow schedule_window(const SchedulePolicy& policy, Instant now) {
  using std::chrono::seconds;
  if (policy.start_time != 0 && now < std::chrono::sys_seconds{seconds{policy.start_time}})
    return ScheduleWindow::NotYet;
  if (policy.end_time != 0 && now > std::chrono::sys_seconds{seconds{policy.end_time}})
    return ScheduleWindow::Past;
  return ScheduleWindow::Open;
}

std::uint32_t instance_limit(const SchedulePolicy& policy) { return policy.nr_of_instances.value_or(1); }

ScheduleDecision decide_schedule(const SchedulePolicy& policy, const std::optional<Firing>& last_fired,
                                 std::uint32_t active_instances, const Tick& now) {
  switch (schedule_window(policy, now.wall)) {
    case ScheduleWindow::NotYet: return {ScheduleVerdict::NotYetInWindow, {}};
    case ScheduleWindow::Past: return {ScheduleVerdict::PastWindow, {}};
    case ScheduleWindow::Open: break;
  }
  if (active_instances >= instance_limit(policy)) return {ScheduleVerdict::AtInstanceLimit, {}};
  ScheduleDecision decision;
  if (!policy.cron.empty()) {
    const auto schedule = parse_cron(normalize_cron(policy.cron));
    if (!schedule) {
      // A refused cron text leaves the verdict at `NotDue` and falls through to the interval,
      // which may still make the action due.
      decision.cron_error = schedule.error();
    } else if (due_by_cron(*schedule, last_fired, now)) {
      decision.verdict = ScheduleVerdict::Due;
      return decision;
    }
  }
  if (due_by_interval(policy.interval_ms, last_fired, now)) decision.verdict = ScheduleVerdict::Due;
  return decision;
}

}  // namespace zelk::supervisor
