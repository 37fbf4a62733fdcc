/*
 * Made-up times check whether a scheduled job is due at a given tick, so no test sleeps or reads a
 * clock. A tick carries a wall time and a place on the monotonic clock; cron expressions are
 * expected to follow the first and intervals the second. The last firing is passed in as an
 * argument, which lets a helper replay a series of ticks by feeding each firing back into the next
 * decision. Separate tests make the timer late and step the wall clock.
 */
#include "supervisor/schedule.hpp"

#include <gtest/gtest.h>

#include "supervisor/time_text.hpp"

namespace zelk::supervisor {
namespace {

using testing::at;
using V = ScheduleVerdict;

// The cast drops any fraction of a second, and the result has the width of the policy's start and
// end times.
std::uint32_t unix_seconds(const char* time) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(at(time).time_since_epoch()).count());
}

// A tick whose monotonic place keeps step with the wall clock.
Tick tick(Instant wall) { return {wall, std::chrono::steady_clock::time_point{} + wall.time_since_epoch()}; }
Tick tick(const char* wall) { return tick(at(wall)); }

// The defaults stand for absence: 0 switches the interval off or leaves that side of the window
// open, and without an instance count the limit is one open job.
SchedulePolicy policy(std::string cron, std::uint32_t interval_ms = 0, std::uint32_t start = 0,
                      std::uint32_t end = 0, std::optional<std::uint8_t> instances = std::nullopt) {
  SchedulePolicy p;
  p.cron = std::move(cron);
  p.interval_ms = interval_ms;
  p.start_time = start;
  p.end_time = end;
  p.nr_of_instances = instances;
  return p;
}

// The window is judged before the instance limit, and cron and interval after both, where either
// one is enough to fire. A cron job that has not fired yet behaves as if it had last fired at the
// epoch: one for 2020 is due at once, while one for the first second of 1970 alone is not, since
// the search is strictly after.
TEST(Schedule, Decisions) {
  // The half second shows that an interval counts from the exact firing: 60 s later means
  // 10:04:00.5, and one nanosecond earlier is not due.
  const char* t = "2026-03-14T10:03:00.5";
  const std::uint32_t ten = unix_seconds("2026-03-14T10:00:00");
  struct Row {
    const char* name;
    SchedulePolicy policy;
    const char* last_fired;  // nullptr: not fired yet
    std::uint32_t active;
    const char* now;
    V verdict;
    // Independent of the verdict: a bad expression next to a working interval is due and still
    // reports its error.
    bool cron_error = false;
  } rows[] = {
      {"window not open yet", policy("* * * * *", 0, ten + 1), nullptr, 0, "2026-03-14T10:00:00.999999999",
       V::NotYetInWindow},
      {"window opens on its second", policy("* * * * *", 0, ten), nullptr, 0, "2026-03-14T10:00:00", V::Due},
      {"window ends after its second", policy("* * * * *", 0, 0, ten), nullptr, 0, "2026-03-14T10:00:00",
       V::Due},
      {"window closed", policy("* * * * *", 0, 0, ten), nullptr, 0, "2026-03-14T10:00:00.000000001",
       V::PastWindow},
      {"window before limit", policy("* * * * *", 0, ten + 1), nullptr, 5, "2026-03-14T10:00:00",
       V::NotYetInWindow},

      {"one open job by default", policy("* * * * *"), nullptr, 1, t, V::AtInstanceLimit},
      {"a limit of 0 never fires", policy("* * * * *", 0, 0, 0, 0), nullptr, 0, t, V::AtInstanceLimit},
      {"below a limit of 3", policy("* * * * *", 0, 0, 0, 3), nullptr, 2, t, V::Due},
      {"at a limit of 3", policy("* * * * *", 0, 0, 0, 3), nullptr, 3, t, V::AtInstanceLimit},

      {"cron fires when first seen", policy("*/10 * * * *"), nullptr, 0, t, V::Due},
      {"cron waits for its time", policy("*/10 * * * *"), t, 0, "2026-03-14T10:09:59.999999999", V::NotDue},
      {"cron at its time", policy("*/10 * * * *"), t, 0, "2026-03-14T10:10:00", V::Due},
      {"cron after a late firing", policy("*/10 * * * *"), "2026-03-14T10:10:00.2", 0, "2026-03-14T10:19:59",
       V::NotDue},
      {"cron of seconds, six fields", policy("30 * * * * *"), "2026-03-14T10:00:30.1", 0,
       "2026-03-14T10:01:30", V::Due},
      {"cron of a past year when first seen", policy("0 0 0 1 1 ? 2020"), nullptr, 0, t, V::Due},
      {"cron of a past year after firing", policy("0 0 0 1 1 ? 2020"), t, 0, "2027-01-01T00:00:00",
       V::NotDue},
      {"cron firing only at the epoch", policy("0 0 0 1 1 ? 1970"), nullptr, 0, t, V::NotDue},

      {"four fields", policy("* * * *"), nullptr, 0, t, V::NotDue, true},
      {"blanks", policy("   "), nullptr, 0, t, V::NotDue, true},
      {"never fires", policy("0 0 30 2 *"), nullptr, 0, t, V::NotDue, true},
      {"bad cron, interval still works", policy("bad", 60000), nullptr, 0, t, V::Due, true},

      {"interval fires when first seen", policy("", 60000), nullptr, 0, t, V::Due},
      {"interval not yet", policy("", 60000), t, 0, "2026-03-14T10:04:00.499999999", V::NotDue},
      {"interval passed", policy("", 60000), t, 0, "2026-03-14T10:04:00.5", V::Due},

      {"cron not due, interval due", policy("0 0 * * *", 60000), t, 0, "2026-03-14T10:04:00.5", V::Due},
      {"cron due, interval not", policy("0 0 * * *", 3600000), "2026-03-14T23:59:59", 0,
       "2026-03-15T00:00:00", V::Due},
      {"no schedule", policy(""), nullptr, 0, t, V::NotDue},
  };
  for (const auto& row : rows) {
    std::optional<Firing> last;
    // Wall time and place come from the same text, so the two clocks agree throughout this table.
    if (row.last_fired) last = tick(row.last_fired);
    const auto decision = decide_schedule(row.policy, last, row.active, tick(row.now));
    EXPECT_EQ(decision.verdict, row.verdict) << row.name;
    EXPECT_EQ(!decision.cron_error.empty(), row.cron_error) << row.name << ": " << decision.cron_error;
  }
}

// The ticks (by number) at which an interval fires, when the ticks of a 1 s schedule are taken
// `taken_ms` after the first one's place.
std::vector<int> firing_ticks(std::uint32_t interval_ms, const std::vector<double>& taken_ms) {
  using namespace std::chrono;
  const steady_clock::time_point origin{};
  const Instant wall = at("2026-03-14T10:00:00");
  TickPlaces places(1s);
  std::optional<Firing> last;
  std::vector<int> fired;
  for (std::size_t k = 0; k < taken_ms.size(); ++k) {
    const auto taken = origin + round<nanoseconds>(duration<double, std::milli>(taken_ms[k]));
    // The wall time follows the moment the tick was taken, while the place is worked out from both
    // the planned second and that moment. Measured between the moments alone, a tick at 2001.9 ms
    // and the next at 3000.05 ms are 998.15 ms apart, and an interval of 1000 ms would miss that
    // tick.
    const Tick now{wall + (taken - origin), places.take(origin + seconds(k), taken)};
    if (decide_schedule(policy("", interval_ms), last, 0, now).verdict != V::Due) continue;
    if (last) {
      // The allowance of 100 ms covers such gaps, where a firing on its tick comes slightly early
      // by the wall clock.
      EXPECT_GE(now.wall - last->wall, milliseconds(interval_ms) - 100ms) << "early at tick " << k;
    }
    // Ticks that are not due leave `last` alone, so an interval longer than one tick can add up.
    last = now;
    fired.push_back(static_cast<int>(k));
  }
  return fired;
}

// `n` ticks of a 1 s schedule, each taken a little late by a varying amount, as a timer wakes.
std::vector<double> jittered(int n) {
  const double late[] = {0.31, 0.02, 1.9, 0.05, 0.6};
  std::vector<double> taken;
  for (int k = 0; k < n; ++k) taken.push_back(1000.0 * k + late[k % 5]);
  return taken;
}

// Tick 0 is included because a job that has not fired yet is due at once; every(2, 10) gives 0, 2,
// 4, 6 and 8.
std::vector<int> every(int step, int n) {
  std::vector<int> ticks;
  for (int k = 0; k < n; k += step) ticks.push_back(k);
  return ticks;
}

// An interval is in effect rounded up to whole ticks: 1500 ms fires at every second tick, and 200
// ms no faster than once a tick. In a burst, ticks 1 to 3 are taken at about 3000 ms, so only the
// first of them fires, even for an interval of 50 ms.
TEST(Schedule, IntervalsKeepToTheTicksWhateverTheTimersJitter) {
  std::vector<double> stalled = jittered(7);
  stalled[1] = 3000.1;  // the loop was held for two seconds: the missed ticks follow in a burst
  stalled[2] = 3000.2;
  std::vector<double> held = jittered(8);
  // Tick 6 is taken at 6000.02 ms, only 850.02 ms after this one, so a 1000 ms interval passes
  // over it and fires at tick 7.
  held[5] = 5150;                    // held up past the jitter: the next firing counts from about then
  std::vector<double> lagging{0.3};  // a busy loop: every tick after the first is 2.5 s late
  // From tick 1 on the ticks are still 1000 ms apart, at 3500, 4500 and so on, so a constant lag
  // costs no firing.
  for (int k = 1; k < 8; ++k) lagging.push_back(1000.0 * k + 2500);
  const struct {
    const char* name;
    std::uint32_t interval_ms;
    std::vector<double> taken;
    std::vector<int> fired;
  } rows[] = {
      {"one second", 1000, jittered(20), every(1, 20)},
      {"two seconds", 2000, jittered(20), every(2, 20)},
      {"three seconds", 3000, jittered(20), every(3, 20)},
      {"between two ticks", 1500, jittered(10), every(2, 10)},
      {"shorter than a tick", 200, jittered(5), every(1, 5)},
      {"a burst fires once", 1000, stalled, {0, 1, 4, 5, 6}},
      {"a burst fires a short interval once", 50, stalled, {0, 1, 4, 5, 6}},
      {"a held-up tick", 1000, held, {0, 1, 2, 3, 4, 5, 7}},
      {"a lasting lag", 1000, lagging, every(1, 8)},
  };
  for (const auto& row : rows) EXPECT_EQ(firing_ticks(row.interval_ms, row.taken), row.fired) << row.name;
}

// Counted from the firing at 10:00:01, the next minute would be 10:01:00, more than two minutes
// away on the clock that was set back. The rows expect 09:59:00 instead. After a step forward, the
// interval must not take the two hours gained for elapsed time.
TEST(Schedule, AStepOfTheWallClockDelaysNeitherCronNorAnInterval) {
  using namespace std::chrono;
  // Fired at 10:00:01; 30 s later the wall clock steps back two minutes.
  const Firing fired = tick("2026-03-14T10:00:01");
  // `elapsed` moves only the monotonic place and `wall` is set freely, which is how a row makes
  // the two clocks disagree.
  auto later = [&](seconds elapsed, const char* wall) { return Tick{at(wall), fired.place + elapsed}; };
  const struct {
    const char* name;
    SchedulePolicy policy;
    Tick now;
    V verdict;
  } rows[] = {
      {"cron before its next time on the new clock", policy("* * * * *"), later(31s, "2026-03-14T09:58:32"),
       V::NotDue},
      {"cron at its next time on the new clock", policy("* * * * *"), later(59s, "2026-03-14T09:59:00"),
       V::Due},
      {"interval before its time", policy("", 60000), later(59s, "2026-03-14T09:59:00"), V::NotDue},
      {"interval at its time, whatever the wall clock says", policy("", 60000),
       later(60s, "2026-03-14T09:59:01"), V::Due},
      {"interval after a step forward", policy("", 60000), later(30s, "2026-03-14T12:00:31"), V::NotDue},
      {"cron after a step forward", policy("0 * * * *"), later(30s, "2026-03-14T12:00:31"), V::Due},
  };
  for (const auto& row : rows)
    EXPECT_EQ(decide_schedule(row.policy, fired, 0, row.now).verdict, row.verdict) << row.name;
}

// The policy has five fields, so the text must be normalized before parsing, or the message would
// be about the number of fields. The message arrives without any prefix.
TEST(Schedule, CronErrorIsTheParsersMessageForTheNormalizedText) {
  EXPECT_EQ(decide_schedule(policy("61 * * * *"), std::nullopt, 0, tick("2026-03-14T10:00:00")).cron_error,
            "invalid minutes field \"61\": 61 is out of range 0-59");
}

// A cron text of blanks counts as a schedule, so it reaches the parser and is reported as an error
// instead of being passed over. An instance count of 0 is kept apart from an absent one: the first
// blocks firing, the second means 1.
TEST(Schedule, ScheduledPoliciesAndLimits) {
  EXPECT_FALSE(has_schedule(policy("")));
  EXPECT_TRUE(has_schedule(policy(" ")));
  EXPECT_TRUE(has_schedule(policy("", 1)));
  EXPECT_EQ(instance_limit(policy("")), 1u);
  EXPECT_EQ(instance_limit(policy("", 0, 0, 0, 0)), 0u);
  EXPECT_EQ(instance_limit(policy("", 0, 0, 0, 255)), 255u);
}

}  // namespace
}  // namespace zelk::supervisor
