// Schedules as users write them: the expression reader (after the five- and six-field forms are
// brought to seven), and the next firing after a fuzzed instant. The input is eight bytes of
// nanoseconds since 1970, then the expression.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.hpp"
#include "supervisor/cron.hpp"

using zelk::fuzz::require;
using namespace std::chrono;
namespace sv = zelk::supervisor;

namespace {

// Whether the schedule's fields all allow this second.
bool fires_at(const sv::CronSchedule& s, sys_seconds t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  const auto year = static_cast<int>(date.year()) - sv::kFirstCronYear;
  const bool dom = (s.days_of_month >> static_cast<unsigned>(date.day())) & 1;
  const bool dow = (s.days_of_week >> weekday{day}.c_encoding()) & 1;
  return ((s.seconds >> time.seconds().count()) & 1) && ((s.minutes >> time.minutes().count()) & 1) &&
         ((s.hours >> time.hours().count()) & 1) && ((s.months >> static_cast<unsigned>(date.month())) & 1) &&
         ((s.years_from[year / 64] >> (year % 64)) & 1) && (s.either_day ? dom || dow : dom && dow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t ns = 0;
  std::memcpy(&ns, data, 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  const auto schedule = sv::parse_cron(sv::normalize_cron(text));
  if (!schedule) return 0;
  // Instants from 1970 to about 2262, the range of the nanosecond clock.
  const sv::Instant after{nanoseconds(static_cast<std::int64_t>(ns >> 1))};
  const auto next = sv::next_fire_after(*schedule, after);
  if (!next) return 0;
  require(*next > after, "the next firing is after the instant");
  require(year_month_day{floor<days>(*next)}.year() <= year{sv::kLastCronYear},
          "no firing after the last year");
  require(fires_at(*schedule, *next), "the schedule allows the second it fires at");
  // The search skips no second: none of the ten minutes before the firing fires.
  for (auto t = std::max(floor<seconds>(after) + 1s, *next - 600s); t < *next; t += 1s)
    require(!fires_at(*schedule, t), "no earlier second fires");
  const auto again = sv::next_fire_after(*schedule, sv::Instant(*next) - nanoseconds(1));
  require(again == next, "the search finds the same second from just before it");
  return 0;
}
