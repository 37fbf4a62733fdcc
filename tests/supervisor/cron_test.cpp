/*
 * Tables of expressions, start times and expected results drive the cron parser, the search for
 * the next firing and the normalizer. A helper chains the parser and the search and folds their
 * results into one string, so a parse error, an exhausted search and a found time can all be
 * compared as text. The last test holds the search against a second, slower one on random start
 * times. Both searches begin from the same parsed bit masks, so their agreement says nothing about
 * parsing, which the tables have to cover.
 */
#include "supervisor/cron.hpp"

#include <gtest/gtest.h>

#include <random>

#include "supervisor/time_text.hpp"

namespace zelk::supervisor {
namespace {

using testing::at;
using testing::text;

// Parsing comes first, and on failure the function returns before it reads `after`. A schedule
// with no firing left gives "none", which keeps that outcome apart from an error.
std::string next_text(const char* expression, const char* after) {
  const auto schedule = parse_cron(expression);
  if (!schedule) return "error: " + schedule.error();
  const auto next = next_fire_after(*schedule, at(after));
  return next ? text(*next) : "none";
}

TEST(Cron, NextFireTimes) {
  struct Case {
    const char* expression;
    const char* after;
    const char* next;
  } cases[] = {
      // Strictly after, to the nanosecond, and always on a whole second.
      {"0 */10 * * * * *", "2026-03-14T10:03:00.5", "2026-03-14T10:10:00"},
      {"0 0 12 * * * *", "2026-05-01T12:00:00", "2026-05-02T12:00:00"},
      {"* * * * * * *", "2026-05-01T12:00:00.000000001", "2026-05-01T12:00:01"},
      {"* * * * * * *", "1969-12-31T23:59:59.5", "1970-01-01T00:00:00"},
      // Carries through every unit at once.
      {"0 0 0 * * * *", "2026-12-31T23:59:59.999", "2027-01-01T00:00:00"},
      {"59 59 23 31 12 ? *", "2026-12-31T23:59:59", "2027-12-31T23:59:59"},
      {"0 0 0 31 * ? *", "2026-04-01T00:00:00", "2026-05-31T00:00:00"},
      // Lists, ranges, steps from a value, steps over a range.
      {"0 5,35 8-18/5 * * * *", "2026-06-01T18:35:00", "2026-06-02T08:05:00"},
      {"0 5,35 8-18/5 * * * *", "2026-06-01T08:06:00", "2026-06-01T08:35:00"},
      {"10/20 * * * * * *", "2026-06-01T12:00:50", "2026-06-01T12:01:10"},
      {"0 0 0 1 1 ? 2030-2034/2", "2030-01-01T00:00:00", "2032-01-01T00:00:00"},
      {"0 0 0 1 1 ? 2030-2034/2", "2034-01-01T00:00:00", "none"},
      // Names in any case; Sunday is 0 and 7.
      {"0 30 9 * jan-MAR Mon-fri *", "2026-03-31T09:30:00", "2027-01-01T09:30:00"},
      {"0 0 0 ? * 7 *", "2026-06-01T00:00:00", "2026-06-07T00:00:00"},
      {"0 0 0 ? * 5-7 *", "2026-06-07T00:00:00", "2026-06-12T00:00:00"},
      {"0 0 0 ? * SUN,sat *", "2026-06-01T00:00:00", "2026-06-06T00:00:00"},
      // Both day fields restricted: either matches. One starting with "*": both must.
      {"0 0 0 13 * FRI *", "2026-01-01T00:00:00", "2026-01-02T00:00:00"},
      {"0 0 0 13 * FRI *", "2026-01-30T00:00:00", "2026-02-06T00:00:00"},
      {"0 0 0 */2 * MON *", "2026-06-01T00:00:00", "2026-06-15T00:00:00"},
      {"0 0 0 ? * MON *", "2026-06-01T00:00:00", "2026-06-08T00:00:00"},
      // Leap days, and the last year that the search covers.
      {"0 0 0 29 2 ? *", "2025-01-01T00:00:00", "2028-02-29T00:00:00"},
      {"0 0 0 29 2 ? *", "2096-03-01T00:00:00", "none"},
      {"0 0 0 29 2 ? *", "2099-12-31T23:59:59", "none"},
      {"59 59 23 31 12 ? 2099", "2099-12-31T23:59:58.9", "2099-12-31T23:59:59"},
      {"0 0 0 1 1 ? 1970", "1970-01-01T00:00:00", "none"},
      // Shorthands, in any case.
      {"@hourly", "2026-06-01T10:59:59", "2026-06-01T11:00:00"},
      {"@daily", "2026-06-01T10:00:00", "2026-06-02T00:00:00"},
      {"@WEEKLY", "2026-06-01T00:00:00", "2026-06-07T00:00:00"},
      {" @monthly ", "2026-06-01T00:00:00", "2026-07-01T00:00:00"},
      {"@Yearly", "2026-06-01T00:00:00", "2027-01-01T00:00:00"},
  };
  // Several rows share an expression, so a failure message needs the start time too to tell them
  // apart.
  for (const auto& c : cases)
    EXPECT_EQ(next_text(c.expression, c.after), c.next) << c.expression << " after " << c.after;
}

// The messages are compared in full, so any change of wording in the parser shows up here. Dates
// that cannot exist count as parse errors, not as an empty search: 30 February fails, and so does
// 29 February in 2097-2099, where no year is a leap year. A shorthand followed by another field is
// counted as plain fields, hence "found 2" for "@daily *".
TEST(Cron, ErrorsNameTheField) {
  struct Case {
    const char* expression;
    // Without the "error: " prefix, which the loop adds before comparing.
    const char* error;
  } cases[] = {
      {"* * * * *",
       "expected 7 fields (seconds, minutes, hours, day of month, month, day of week, year), found 5"},
      {"   ", "expected 7 fields (seconds, minutes, hours, day of month, month, day of week, year), found 0"},
      {"@daily *",
       "expected 7 fields (seconds, minutes, hours, day of month, month, day of week, year), found 2"},
      {"@reboot", "unknown shorthand \"@reboot\": expected @hourly, @daily, @weekly, @monthly or @yearly"},
      {"60 * * * * * *", "invalid seconds field \"60\": 60 is out of range 0-59"},
      {"* 5-1 * * * * *", "invalid minutes field \"5-1\": the range 5-1 runs backwards"},
      {"* * */0 * * * *", "invalid hours field \"*/0\": a step must be at least 1"},
      {"* * 1/x * * * *", "invalid hours field \"1/x\": \"x\" is not a step"},
      {"* * * 0 * ? *", "invalid day of month field \"0\": 0 is out of range 1-31"},
      {"* * * 1,,2 * ? *", "invalid day of month field \"1,,2\": a list element is empty"},
      {"* * * 1, * ? *", "invalid day of month field \"1,\": a list element is empty"},
      {"* * * L * ? *", "invalid day of month field \"L\": \"L\" is not a number"},
      {"* * * * FOO * *", "invalid month field \"FOO\": \"FOO\" is neither a number nor a name"},
      {"* * * * 99999999999999999999 * *",
       "invalid month field \"99999999999999999999\": "
       "99999999999999999999 is out of range 1-12"},
      {"* * * ? * 8 *", "invalid day of week field \"8\": 8 is out of range 0-7"},
      {"* * * ? * -1 *", "invalid day of week field \"-1\": a value is missing"},
      {"* * * ? * monday *",
       "invalid day of week field \"monday\": \"monday\" is neither a number nor a name"},
      {"* * * ? * FRI-MON *", "invalid day of week field \"FRI-MON\": the range FRI-MON runs backwards"},
      {"* * * * * * 1969", "invalid year field \"1969\": 1969 is out of range 1970-2099"},
      {"? * * * * * *",
       "invalid seconds field \"?\": \"?\" is allowed only in the day of month and day of week fields"},
      {"0 0 0 30 2 ? *",
       "the expression never fires: no day of the selected months and years matches the day fields"},
      {"0 0 0 31 4,6,9,11 ? *",
       "the expression never fires: no day of the selected months and years matches the day fields"},
      {"0 0 0 29 2 ? 2097-2099",
       "the expression never fires: no day of the selected months and years matches the day fields"},
  };
  // The start time has no influence on these rows, because next_text returns the parse error
  // before using it. The check after the loop does search: its step is 2^64 - 1, and adding that
  // to 2030 in 64-bit arithmetic would wrap round to 2029, so the step must be handled without
  // such a sum.
  for (const auto& c : cases)
    EXPECT_EQ(next_text(c.expression, "2026-01-01T00:00:00"), std::string("error: ") + c.error)
        << c.expression;
  // A step larger than the field keeps only its first value.
  EXPECT_EQ(next_text("* * * * * * 2030/18446744073709551615", "2026-01-01T00:00:00"), "2030-01-01T00:00:00");
}

// Five fields gain "0 " in front and " *" behind, six gain only the " *", and other counts come
// back unchanged, which leaves it to the parser to report them. The original text stays intact
// between the additions, tabs and outer blanks included, so the two blanks before the 1 become
// three after the new 0.
TEST(Cron, NormalizeAddsSecondsAndYearWithoutRespacing) {
  struct Case {
    const char* expression;
    const char* normalized;
  } cases[] = {
      {"*/10 * * * *", "0 */10 * * * * *"},
      {"  1\t2 3 4 5  ", "0   1\t2 3 4 5   *"},
      {"0 1 2 3 4 5", "0 1 2 3 4 5 *"},
      {"0 1 2 3 4 5 2030", "0 1 2 3 4 5 2030"},
      {"1 2 3 4", "1 2 3 4"},
      {"0 1 2 3 4 5 6 7", "0 1 2 3 4 5 6 7"},
      {"@hourly", "@hourly"},
      {"  ", "  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cron(c.expression), c.normalized) << c.expression;
}

// A plain search that walks day by day on the standard calendar, then through the hours,
// minutes and seconds of the first matching day.
std::optional<std::chrono::sys_seconds> walk_day_by_day(const CronSchedule& s,
                                                        std::chrono::sys_seconds from) {
  using namespace std::chrono;
  // The walk starts at midnight of the day that holds `from`, so earlier times of that day have to
  // be skipped further down. `from` must not lie before kFirstCronYear, or the year index below
  // would turn negative.
  for (auto day = floor<days>(from); day < sys_days{year{2100} / 1 / 1}; day += days{1}) {
    const year_month_day date{day};
    const int y = static_cast<int>(date.year()) - kFirstCronYear;
    // Bits are numbered by the value itself: the 13th is bit 13, not bit 12. Months follow the
    // same rule.
    const bool by_month = (s.days_of_month >> static_cast<unsigned>(date.day())) & 1;
    // c_encoding numbers Sunday 0 to Saturday 6, so a Sunday written as 7 matches here only if the
    // parser has stored it as bit 0.
    const bool by_week = (s.days_of_week >> weekday{day}.c_encoding()) & 1;
    // The years are spread over 64-bit words: counted from 1970, the year 2040 is 70, which is bit
    // 6 of word 1. When both day fields must match, an unrestricted one needs all its bits set, or
    // no day would pass.
    if (!((s.years_from[static_cast<std::size_t>(y / 64)] >> (y % 64)) & 1) ||
        !((s.months >> static_cast<unsigned>(date.month())) & 1) ||
        !(s.either_day ? by_month || by_week : by_month && by_week))
      continue;
    // On the first day all selected times may lie before `from`. The loops then run out without a
    // result and the walk goes on to the next day.
    for (int h = 0; h < 24; ++h) {
      if (!((s.hours >> h) & 1)) continue;
      for (int m = 0; m < 60; ++m) {
        // `m + 1` gives the end of the minute, so a minute is skipped only when all of it lies
        // before `from`. With `from` at 10:03:20, the minute 10:02 ends at 10:03:00 and is
        // skipped, while 10:03 is still scanned.
        if (!((s.minutes >> m) & 1) || day + hours{h} + minutes{m + 1} <= from) continue;
        for (int sec = 0; sec < 60; ++sec) {
          const auto t = day + hours{h} + minutes{m} + seconds{sec};
          // A time equal to `from` is accepted here, whereas next_fire_after looks strictly later.
          // The caller evens this out by passing a start that is one second further on.
          if (t >= from && ((s.seconds >> sec) & 1)) return t;
        }
      }
    }
  }
  return std::nullopt;
}

TEST(Cron, AgreesWithADayByDayWalk) {
  const char* expressions[] = {
      "*/7 13 */5 * * ? *",    "0 0 0 29 2 ? *",
      "30 15 10 13 * FRI *",   "0 0 12 ? 1,7 SUN-TUE 2030-2040",
      "5 4 3 2 1 ? */3",       "0 */15 9-17 1-7 * MON *",
      "59 59 23 1-3,30 * ? *", "0 0 0 31 * 0 *",
      "0 0 0 */3 * MON-WED *",
  };
  // The fixed seed repeats the same start times from run to run with a given standard library, so
  // a mismatch can be reproduced.
  std::mt19937_64 random(20260314);
  // The lower bound keeps the year index of the walk from going negative. The highest draw plus
  // one second is the first instant of 2100, where the walk does not enter its loop and "none" is
  // expected.
  std::uniform_int_distribution<std::int64_t> second(0, 4102444799);  // up to the end of 2099
  for (const char* expression : expressions) {
    const auto schedule = parse_cron(expression);
    // The loop below dereferences the schedule, so a parse failure has to end the test here. The
    // message is evaluated only on failure, so error() is not called on a schedule that parsed.
    ASSERT_TRUE(schedule) << expression << ": " << schedule.error();
    for (int i = 0; i < 200; ++i) {
      const std::chrono::sys_seconds from{std::chrono::seconds{second(random)}};
      const auto expected = walk_day_by_day(*schedule, from + std::chrono::seconds{1});
      const auto found = next_fire_after(*schedule, from);
      ASSERT_EQ(found ? text(*found) : "none", expected ? text(*expected) : "none")
          << expression << " after " << text(from);
    }
  }
}

}  // namespace
}  // namespace zelk::supervisor
