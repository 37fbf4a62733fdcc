// Cron expressions of seven fields (seconds, minutes, hours, day of month, month, day of week,
// year), matched in UTC, and the search for the next time one fires.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelk::supervisor {

// A UTC wall-clock time with nanoseconds.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The years a schedule can name; the search for a next firing ends with the last.
inline constexpr int kFirstCronYear = 1970;
inline constexpr int kLastCronYear = 2099;

// The values each field allows, one bit per value; bits outside a field's range are always clear.
struct CronSchedule {
  std::uint64_t seconds = 0;                  // bits 0 to 59
  std::uint64_t minutes = 0;                  // bits 0 to 59
  std::uint32_t hours = 0;                    // bits 0 to 23
  std::uint32_t days_of_month = 0;            // bits 1 to 31
  std::uint16_t months = 0;                   // bits 1 to 12
  std::uint8_t days_of_week = 0;              // bits 0 (Sunday) to 6
  std::array<std::uint64_t, 3> years_from{};  // bit n: kFirstCronYear + n
  // Both day fields were restricted (neither starts with "*" or "?"), so a day matches when
  // either field does; otherwise it must match both.
  bool either_day = false;
};

// Reads an expression of seven whitespace-separated fields, or one of "@hourly", "@daily",
// "@weekly", "@monthly" and "@yearly". A field is "*", "?" (day fields only) or a list of values,
// ranges and steps; months and days of the week may be named in any case, and Sunday is 0 or 7.
// The error names the field at fault, and an expression that can never fire is refused.
Result<CronSchedule, std::string> parse_cron(std::string_view expression);

// The first whole second strictly after `after` at which the schedule fires; none when there is
// no such second up to the end of kLastCronYear.
std::optional<std::chrono::sys_seconds> next_fire_after(const CronSchedule& schedule, Instant after);

// Brings the five-field (minutes first) and six-field (no year) forms to seven fields: seconds 0
// in front and any year at the end. Any other number of fields is returned as it stands.
std::string normalize_cron(std::string_view expression);

}  // namespace zelk::supervisor
