#include "supervisor/schedule.hpp"

#include <algorithm>

namespace zelk::supervisor {

namespace {

bool due_by_cron(const CronSchedule& schedule, const std::optional<Firing>& last_fired, Instant now) {
  const auto next = next_fire_after(schedule, last_fired ? last_fired->at : Instant{});
  return next && *next <= now;
}

bool due_by_interval(std::uint32_t interval_ms, const std::optional<Firing>& last_fired, Instant now) {
  if (interval_ms == 0) return false;
  // A clock that went back gives a negative difference, which is not due.
  return !last_fired || now - last_fired->scheduled >= std::chrono::milliseconds{interval_ms};
}

}  // namespace

std::chrono::nanoseconds tick_jitter(std::chrono::steady_clock::time_point due,
                                     std::chrono::steady_clock::time_point taken,
                                     std::chrono::nanoseconds period) {
  return std::clamp<std::chrono::nanoseconds>(taken - due, std::chrono::nanoseconds{0}, period / 10);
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
                                 std::uint32_t active_instances, Instant now) {
  switch (schedule_window(policy, now)) {
    case ScheduleWindow::NotYet: return {ScheduleVerdict::NotYetInWindow, {}};
    case ScheduleWindow::Past: return {ScheduleVerdict::PastWindow, {}};
    case ScheduleWindow::Open: break;
  }
  if (active_instances >= instance_limit(policy)) return {ScheduleVerdict::AtInstanceLimit, {}};
  ScheduleDecision decision;
  if (!policy.cron.empty()) {
    const auto schedule = parse_cron(normalize_cron(policy.cron));
    if (!schedule) {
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
