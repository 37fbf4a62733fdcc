/*
 * Defines the text form of the log store: where a source's day files lie, how an entry becomes one
 * line, and how a line is read back. A line has five fields separated by tabs: epoch, logid,
 * level, tags and content. format_line keeps tabs and line ends out of the content, and parse_line
 * relies on that layout. Day files are named by month and day alone, so day_file_date works out
 * the year from the file's modification day.
 */
#include "logs/line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace zelk::logs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_decimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
  // cannot fail.
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

// Maps each dot-separated part to a folder: root "/r" and source "a.b" give "/r/a/b". An empty
// part is an error, so "a..b" and a leading or trailing dot are refused, and no part can be "." or
// "..".
Result<std::string, LoggerError> source_dir(std::string_view root, std::string_view src) {
  if (src.empty()) return unexpected(LoggerError::invalid_src(std::string(src)));
  std::string dir(root);
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = src.find('.', start);
    const auto part = src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The explicit length of 3 keeps the NUL byte in the set; without it the view would end before
    // that byte.
    if (part.empty() || part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
      return unexpected(LoggerError::invalid_src(std::string(src)));
    }
    // Counting goes on past the third part so that the error can give the full number, and a bad
    // character further on is still reported as an invalid source.
    ++parts;
    if (parts <= 3) {
      dir += '/';
      dir += part;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts > 3) return unexpected(LoggerError::too_many_parts(std::string(src), parts));
  return dir;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, which
// puts the leap day last, and are grouped into eras of 400 years or 146097 days. For 1970-01-01
// the shifted year is 1969, era 4 and year 369 of it, with day of year 306; the sum is 719468, and
// subtracting that constant gives 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same March-based years. Day 59 becomes 719527, which
// is day 135139 of era 4, year 370 of that era and day 0 of the year, hence 1970-03-01.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// Whole days are cut from the Unix time, so a day begins at midnight UTC. 5097600 is day 59 and
// gives "03-01".
std::string month_day(std::uint64_t unix_s) {
  const auto date = civil_from_days(static_cast<std::int64_t>(unix_s / 86400));
  return fmt::format("{:02}-{:02}", date.month, date.day);
}

Result<std::string, LoggerError> day_file_path(std::string_view root, std::string_view src,
                                               std::uint64_t now_s) {
  ZELK_TRY(dir, source_dir(root, src));
  dir += '/';
  dir += month_day(now_s);
  dir += ".log";
  return dir;
}

std::string escape_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "[BR]";
    } else if (c == '\r') {
      out += "[BR]";
      // A CR and LF pair counts as one line break, so "a\r\nb" becomes "a[BR]b".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string sanitize_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(tag.data());
  for (std::size_t i = 0; i < tag.size();) {
    // At least one byte is consumed per round, even where no valid sequence starts, so the loop
    // always ends. Commas and white space are dropped because they would split the tag list or the
    // line: "a, b" becomes "ab".
    const auto len = std::max<std::size_t>(utf8_sequence(tag.substr(i)).length, 1);
    // A lone byte of 0x80 or above is no character of its own: 0x85 and 0xA0 are kept.
    const bool drop = len == 1 ? (tag[i] == ',' || (bytes[i] < 0x80 && is_white_space(bytes[i])))
                               : is_white_space(utf8_decode(tag.substr(i, len)));
    if (!drop) out.append(tag, i, len);
    i += len;
  }
  return out;
}

std::string format_line(const LogEntry& entry, std::uint64_t now_s) {
  std::string line;
  line.reserve(entry.content.size() + 32);
  // An epoch of 0 means that the entry has no time of its own and takes the current one, cut to
  // the 32 bits that parse_line reads.
  append_decimal(line, entry.epoch != 0 ? entry.epoch : static_cast<std::uint32_t>(now_s));
  line += '\t';
  append_decimal(line, entry.logid);
  line += '\t';
  append_decimal(line, entry.level);
  line += '\t';
  if (entry.tags.empty()) {
    line += '-';
  } else {
    for (std::size_t i = 0; i < entry.tags.size(); ++i) {
      if (i != 0) line += ',';
      line += sanitize_tag(entry.tags[i]);
    }
  }
  line += '\t';
  line += escape_content(entry.content);
  line += '\n';
  return line;
}

std::optional<LogEntry> parse_line(std::string_view line, std::string_view src) {
  if (line.empty()) return std::nullopt;
  std::string_view fields[4];
  // Only the first four tabs separate fields; whatever follows is the content, including a
  // trailing LF if the caller left one. A line with fewer tabs is rejected.
  for (auto& field : fields) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  auto epoch = parse_unsigned<std::uint32_t>(fields[0]);
  auto logid = parse_unsigned<std::uint32_t>(fields[1]);
  auto level = parse_unsigned<std::uint8_t>(fields[2]);
  if (!epoch || !logid || !level) return std::nullopt;
  LogEntry entry{std::string(src), {}, std::string(line), *logid, *epoch, *level};
  // "-" stands for no tags, as format_line writes it.
  if (!fields[3].empty() && fields[3] != "-") {
    auto tags = fields[3];
    while (true) {
      const auto comma = tags.find(',');
      entry.tags.emplace_back(tags.substr(0, comma));
      if (comma == std::string_view::npos) break;
      tags.remove_prefix(comma + 1);
    }
  }
  return entry;
}

std::string rotated_path(std::string_view path, std::uint64_t n) {
  std::string out(path);
  out += '.';
  append_decimal(out, n);
  return out;
}

// Checks the shape only: "99-99.log" passes, while a rotated "03-01.log.1" fails on its length.
bool is_day_file_name(std::string_view name) {
  return name.size() == 9 && is_digit(name[0]) && is_digit(name[1]) && name[2] == '-' && is_digit(name[3]) &&
         is_digit(name[4]) && name.substr(5) == ".log";
}

// Matches whole parts, so prefix "a" covers "a" and "a.b" but not "ab".
bool source_matches_prefix(std::string_view source, std::string_view prefix) {
  if (prefix.empty() || source == prefix) return true;
  return source.size() > prefix.size() && source.starts_with(prefix) && source[prefix.size()] == '.';
}

// Accepts a single spelling for each number: "job:7" and "job:0" pass, "job:07" and "job:+7" do
// not.
std::optional<std::uint32_t> canonical_job_tag(std::string_view tag) {
  if (!tag.starts_with("job:")) return std::nullopt;
  tag.remove_prefix(4);
  if (tag.empty() || tag[0] == '+' || (tag[0] == '0' && tag.size() > 1)) return std::nullopt;
  return parse_unsigned<std::uint32_t>(tag);
}

// Adds the job numbers in a line's tag field to `jobs` without building an entry. Numbers already
// there are not added twice, so one vector can collect over many lines. A line without the tab
// that closes the tag field adds nothing.
void line_job_tags(std::string_view line, std::vector<std::uint32_t>& jobs) {
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    start = line.find('\t', start);
    if (start == std::string_view::npos) return;
    ++start;
  }
  const auto end = line.find('\t', start);
  if (end == std::string_view::npos) return;
  const auto tags = line.substr(start, end - start);
  for (auto at = tags.find("job:"); at != std::string_view::npos; at = tags.find("job:", at + 1)) {
    // A match counts only at the start of a tag, so "xjob:5" is passed over.
    if (at != 0 && tags[at - 1] != ',') continue;
    // For the last tag no comma is found, and the huge length that results is clamped by substr to
    // the end of the field.
    const auto job = canonical_job_tag(tags.substr(at, tags.find(',', at) - at));
    if (job && std::find(jobs.begin(), jobs.end(), *job) == jobs.end()) jobs.push_back(*job);
  }
}

// Expects a name that passed is_day_file_name, since the digits are read by position without a
// check. An impossible date such as "99-99" falls back to the modification day.
std::int64_t day_file_date(std::string_view name, std::int64_t mtime_day) {
  const unsigned month = static_cast<unsigned>((name[0] - '0') * 10 + (name[1] - '0'));
  const unsigned day = static_cast<unsigned>((name[3] - '0') * 10 + (name[4] - '0'));
  static constexpr unsigned kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1]) return mtime_day;
  const auto today = civil_from_days(mtime_day);
  // Picks the latest year in which the date is not after the modification day: "12-31" in a file
  // last changed on 2024-01-02 means 2023-12-31.
  auto year = today.year - ((month > today.month || (month == today.month && day > today.day)) ? 1 : 0);
  if (month == 2 && day == 29) {
    while (!(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) --year;
  }
  return days_from_civil(year, month, day);
}

}  // namespace zelk::logs
