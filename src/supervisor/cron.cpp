#include "supervisor/cron.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <vector>

namespace zelk::supervisor {

namespace {

// ---- Calendar arithmetic on the proleptic Gregorian calendar, days counted from 1970-01-01.

struct Civil {
  int year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

constexpr bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(int y, int m) {
  constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

// The year is taken to start in March, so that the leap day falls at its end; an era is the
// 400-year cycle of 146097 days after which the calendar repeats.
constexpr std::int64_t days_from_civil(int y, int m, int d) {
  const std::int64_t year = y - (m <= 2 ? 1 : 0);
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

constexpr Civil civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  return {static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0)), static_cast<int>(month),
          static_cast<int>(day)};
}

// 0 is Sunday; 1970-01-01 was a Thursday.
constexpr int weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(11016).month == 2 && civil_from_days(11016).day == 29);
static_assert(weekday(days_from_civil(2024, 6, 9)) == 0);

// ---- Bit sets of field values.

// The lowest set bit at or above `from`, or -1.
template <class Word>
int next_bit(Word mask, int from) {
  if (from >= static_cast<int>(sizeof(Word) * 8)) return -1;
  const auto rest = static_cast<std::uint64_t>(mask) & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

using Bits = std::array<std::uint64_t, 3>;

int next_bit(const Bits& bits, int from) {
  for (int word = from / 64; word < static_cast<int>(bits.size()); ++word, from = word * 64) {
    if (const int bit = next_bit(bits[word], from % 64); bit >= 0) return word * 64 + bit;
  }
  return -1;
}

// ---- The search.

// The first day from `day` to the end of the month that the day fields allow, or -1.
int next_day(const CronSchedule& s, int year, int month, int day) {
  // Day d falls on weekday (first + d - 1) % 7: turn the allowed weekdays to start with the
  // first's, then repeat them over the month, day 1 at bit 1.
  const int first = weekday(days_from_civil(year, month, 1));
  const std::uint32_t allowed = s.days_of_week;
  const std::uint32_t week = ((allowed >> first) | (allowed << (7 - first))) & 0x7F;
  const std::uint32_t by_week = (week | week << 7 | week << 14 | week << 21 | week << 28) << 1;
  const std::uint32_t in_month = ((std::uint32_t{1} << days_in_month(year, month)) - 1) << 1;
  const std::uint32_t by_month = s.days_of_month;
  return next_bit((s.either_day ? by_month | by_week : by_month & by_week) & in_month, day);
}

// Walks down from the year to the second. A unit with no allowed value from where it stands moves
// the next larger unit on by one; a unit that moves starts the smaller ones from their lowest
// value. Every step moves forward and the years end, so the walk ends.
std::optional<std::int64_t> first_at_or_after(const CronSchedule& s, std::int64_t t) {
  if (t < 0) t = 0;
  const auto [year, month, day] = civil_from_days(t / 86400);
  const int second_of_day = static_cast<int>(t % 86400);
  enum { kYear, kMonth, kDay, kHour, kMinute, kSecond, kUnits };
  std::array<int, kUnits> at = {
      year, month, day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60};
  constexpr std::array<int, kUnits> lowest = {kFirstCronYear, 1, 1, 0, 0, 0};
  auto next_allowed = [&](int unit) {
    switch (unit) {
      case kYear: {
        const int n = next_bit(s.years_from, at[kYear] - kFirstCronYear);
        return n < 0 ? -1 : n + kFirstCronYear;
      }
      case kMonth: return next_bit(s.months, at[kMonth]);
      case kDay: return next_day(s, at[kYear], at[kMonth], at[kDay]);
      case kHour: return next_bit(s.hours, at[kHour]);
      case kMinute: return next_bit(s.minutes, at[kMinute]);
      default: return next_bit(s.seconds, at[kSecond]);
    }
  };
  auto move = [&](int unit, int value) {
    at[unit] = value;
    for (int below = unit + 1; below < kUnits; ++below) at[below] = lowest[below];
  };
  for (int unit = kYear; unit < kUnits;) {
    const int value = next_allowed(unit);
    if (value < 0) {
      if (unit == kYear) return std::nullopt;
      --unit;
      move(unit, at[unit] + 1);
    } else {
      if (value != at[unit]) move(unit, value);
      ++unit;
    }
  }
  return days_from_civil(at[kYear], at[kMonth], at[kDay]) * 86400 + at[kHour] * 3600 + at[kMinute] * 60 +
         at[kSecond];
}

// ---- Parsing.

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Field {
  std::string_view name;
  int min;
  int max;
  const std::string_view* names = nullptr;  // names[i] stands for the value names_from + i
  int name_count = 0;
  int names_from = 0;
  bool day = false;  // a day field, which may be "?"
};

constexpr Field kFields[] = {
    {"seconds", 0, 59},
    {"minutes", 0, 59},
    {"hours", 0, 23},
    {"day of month", 1, 31, nullptr, 0, 0, true},
    {"month", 1, 12, kMonthNames, 12, 1},
    {"day of week", 0, 7, kDayNames, 7, 0, true},
    {"year", kFirstCronYear, kLastCronYear},
};

constexpr std::string_view kShorthands[][2] = {
    {"@hourly", "0 0 * * * * *"},  {"@daily", "0 0 0 * * * *"},  {"@weekly", "0 0 0 * * 0 *"},
    {"@monthly", "0 0 0 1 * * *"}, {"@yearly", "0 0 0 1 1 * *"},
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) return fields;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return ~std::uint64_t{0};  // too large for any field
  return value;
}

Result<int, std::string> parse_value(const Field& field, std::string_view token) {
  if (token.empty()) return unexpected(std::string("a value is missing"));
  if (const auto number = parse_digits(token)) {
    if (*number < static_cast<std::uint64_t>(field.min) || *number > static_cast<std::uint64_t>(field.max))
      return unexpected(fmt::format("{} is out of range {}-{}", token, field.min, field.max));
    return static_cast<int>(*number);
  }
  for (int i = 0; i < field.name_count; ++i) {
    if (equals_ignoring_case(token, field.names[i])) return field.names_from + i;
  }
  if (field.name_count > 0) return unexpected(fmt::format("\"{}\" is neither a number nor a name", token));
  return unexpected(fmt::format("\"{}\" is not a number", token));
}

// One list element: "*", a value or a range, with an optional "/step"; sets bit v - min for each
// value v that it selects.
Result<void, std::string> parse_element(const Field& field, std::string_view element, Bits& bits) {
  if (element.empty()) return unexpected(std::string("a list element is empty"));
  std::string_view range = element;
  std::uint64_t step = 1;
  const auto slash = element.find('/');
  if (slash != std::string_view::npos) {
    range = element.substr(0, slash);
    const auto step_text = element.substr(slash + 1);
    const auto parsed = parse_digits(step_text);
    if (!parsed) return unexpected(fmt::format("\"{}\" is not a step", step_text));
    if (*parsed == 0) return unexpected(std::string("a step must be at least 1"));
    step = *parsed;
  }
  int low = field.min, high = field.max;
  if (range != "*") {
    const auto dash = range.find('-');
    ZELK_TRY(first, parse_value(field, range.substr(0, dash)));
    low = first;
    if (dash != std::string_view::npos) {
      ZELK_TRY(last, parse_value(field, range.substr(dash + 1)));
      if (last < low) return unexpected(fmt::format("the range {} runs backwards", range));
      high = last;
    } else if (slash == std::string_view::npos) {
      high = low;
    }
  }
  for (auto v = static_cast<std::uint64_t>(low);; v += step) {
    const auto bit = v - static_cast<std::uint64_t>(field.min);
    bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    if (static_cast<std::uint64_t>(high) - v < step) break;
  }
  return {};
}

Result<Bits, std::string> parse_field(const Field& field, std::string_view text) {
  Bits bits{};
  auto fail = [&](const std::string& reason) {
    return unexpected(fmt::format("invalid {} field \"{}\": {}", field.name, text, reason));
  };
  if (text == "?") {
    if (!field.day) return fail("\"?\" is allowed only in the day of month and day of week fields");
    return parse_field(field, "*");
  }
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    if (auto r = parse_element(field, text.substr(start, comma - start), bits); !r) return fail(r.error());
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

}  // namespace

Result<CronSchedule, std::string> parse_cron(std::string_view expression) {
  const auto fields = split_fields(expression);
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    for (const auto& [name, expansion] : kShorthands) {
      if (equals_ignoring_case(fields[0], name)) return parse_cron(expansion);
    }
    return unexpected(fmt::format(
        "unknown shorthand \"{}\": expected @hourly, @daily, @weekly, @monthly or @yearly", fields[0]));
  }
  if (fields.size() != std::size(kFields)) {
    return unexpected(fmt::format(
        "expected 7 fields (seconds, minutes, hours, day of month, month, day of week, year), found {}",
        fields.size()));
  }
  Bits bits[std::size(kFields)];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ZELK_TRY(parsed, parse_field(kFields[i], fields[i]));
    bits[i] = parsed;
  }
  CronSchedule s;
  s.seconds = bits[0][0];
  s.minutes = bits[1][0];
  s.hours = static_cast<std::uint32_t>(bits[2][0]);
  s.days_of_month = static_cast<std::uint32_t>(bits[3][0] << 1);
  s.months = static_cast<std::uint16_t>(bits[4][0] << 1);
  s.days_of_week = static_cast<std::uint8_t>((bits[5][0] & 0x7F) | (bits[5][0] >> 7));  // 7 is Sunday too
  s.years_from = bits[6];
  auto restricted = [](std::string_view f) { return f.front() != '*' && f.front() != '?'; };
  s.either_day = restricted(fields[3]) && restricted(fields[5]);
  // Every other field always allows some second of a matching day, so only the day fields, the
  // months and the years can leave nothing; the search settles that in one step per selected
  // month of each selected year.
  if (!first_at_or_after(s, 0)) {
    return unexpected(std::string(
        "the expression never fires: no day of the selected months and years matches the day fields"));
  }
  return s;
}

std::optional<std::chrono::sys_seconds> next_fire_after(const CronSchedule& schedule, Instant after) {
  using namespace std::chrono;
  const auto start = floor<seconds>(after) + seconds{1};
  const auto found = first_at_or_after(schedule, start.time_since_epoch().count());
  if (!found) return std::nullopt;
  return sys_seconds{seconds{*found}};
}

std::string normalize_cron(std::string_view expression) {
  const auto count = split_fields(expression).size();
  if (count == 5) return fmt::format("0 {} *", expression);
  if (count == 6) return fmt::format("{} *", expression);
  return std::string(expression);
}

}  // namespace zelk::supervisor
