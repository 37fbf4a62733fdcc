// UTC times written as "YYYY-MM-DDTHH:MM:SS[.fraction]" for the tables, read and written with the
// standard calendar so that they check the code's own date arithmetic.
#pragma once

#include <fmt/format.h>
#include <chrono>
#include <cstdio>

#include <string>
#include <string_view>

#include "supervisor/cron.hpp"

namespace zelk::supervisor::testing {

inline Instant at(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(std::string(text).c_str(), "%d-%u-%uT%u:%u:%u", &y, &mo, &d, &h, &mi, &s);
  Instant t = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    auto fraction = std::string(text.substr(dot + 1));
    fraction.resize(9, '0');
    t += nanoseconds{std::stoll(fraction)};
  }
  return t;
}

inline std::string text(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day date{days};
  const hh_mm_ss time{t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace zelk::supervisor::testing
