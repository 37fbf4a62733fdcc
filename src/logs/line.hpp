// The on-disk form of the log store: sources and their folders, day files, and the line format.
//
// A source "a.b.c" lives in the folder a/b/c under the log root; each of its day files, named
// "MM-DD.log" after the UTC date on which its lines were accepted, holds one line per entry:
// "<epoch>\t<logid>\t<level>\t<tags>\t<content>\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "logs/config.hpp"

namespace zelk::logs {

struct LogEntry {
  std::string src;
  std::vector<std::string> tags;
  std::string content;
  std::uint32_t logid = 0;
  std::uint32_t epoch = 0;  // 0: the time at which the line is formatted
  std::uint8_t level = 0;

  bool operator==(const LogEntry&) const = default;
};

// Checks a source (1 to 3 non-empty parts, none holding "/", "\" or NUL) and returns its folder.
Result<std::string, LoggerError> source_dir(std::string_view root, std::string_view src);

// "MM-DD" of the UTC date of a Unix time in seconds.
std::string month_day(std::uint64_t unix_s);

// The day file of a source for the wall-clock time `now_s`.
Result<std::string, LoggerError> day_file_path(std::string_view root, std::string_view src,
                                               std::uint64_t now_s);

// The entry's line with its LF; an epoch of 0 is stamped with `now_s`.
std::string format_line(const LogEntry& entry, std::uint64_t now_s);
// Line breaks become "[BR]" (CR LF counts once) and TABs spaces.
std::string escape_content(std::string_view text);
// Drops Unicode white space and ",".
std::string sanitize_tag(std::string_view tag);

// Reads one stored line without its line ending; nothing when it is malformed.
std::optional<LogEntry> parse_line(std::string_view line, std::string_view src);

std::string rotated_path(std::string_view path, std::uint64_t n);

// Two digits, "-", two digits, ".log"; the ranges are not tested.
bool is_day_file_name(std::string_view name);

// True for the empty prefix, the prefix itself, and sources that continue it with ".".
bool source_matches_prefix(std::string_view source, std::string_view prefix);

// The id of a tag that reads exactly "job:" and a decimal without sign or leading zeros, as the
// store writes the tags of job lines.
std::optional<std::uint32_t> canonical_job_tag(std::string_view tag);

// Appends to `jobs` the ids of the canonical job tags of a formatted or stored line, each once.
void line_job_tags(std::string_view line, std::vector<std::uint32_t>& jobs);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

// The date of a day file named "MM-DD.log" whose modification falls on the day `mtime_day`: the
// latest date with that month and day not after `mtime_day`. A name that names no date (13-40)
// is dated on `mtime_day` itself.
std::int64_t day_file_date(std::string_view name, std::int64_t mtime_day);

}  // namespace zelk::logs
