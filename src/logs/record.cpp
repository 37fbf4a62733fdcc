/*
 * Maps a server record to a stored entry and back. On the way in, build_record_source composes the
 * dotted source from context, short source and job, and into_log_entry adds the error flag and the
 * job as tags. On the way back, from_log_entry splits the source at its dots and takes those tags
 * out again. No state is kept: the two directions agree only through the dot layout, the tag
 * spellings and the level steps, so a change to one needs its match in the other.
 */
#include "logs/record.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zelk::logs {

namespace {

// Returns at least one part, an empty one for empty text, so callers use parts[0] and back()
// unchecked. The parts are views into `text` and live no longer than it does.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to, char sep) {
  std::string out;
  for (auto i = from; i < to; ++i) {
    if (i != from) out += sep;
    out += parts[i];
  }
  return out;
}

// More than 3 parts: the first two, then the rest joined with "_".
std::string cap_parts(std::string source) {
  // "core.a.b.7" has four parts and becomes "core.a.b_7".
  const auto parts = split_dots(source);
  if (parts.size() <= 3) return source;
  return join(parts, 0, 2, '.') + '.' + join(parts, 2, parts.size(), '_');
}

constexpr std::string_view kErrorTag = "error:1";

std::string job_tag(std::uint32_t job) { return "job:" + std::to_string(job); }

}  // namespace

std::string sanitize_source_part(std::string_view text) {
  const auto lower = to_lower(text);
  std::string out;
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  // The loop never puts two "_" in a row, so one pop is enough: "My  App!" gives "my_app_", then
  // "my_app".
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string build_record_source(std::string_view context_name, std::string_view src,
                                std::optional<std::uint32_t> job_id) {
  const auto parts = split_dots(src);
  // Two or three parts without "*" count as a full source and leave the context out: "jobs.web"
  // with job 7 gives "jobs.web.7", and "jobs.web.7" stays as it is.
  if ((parts.size() == 2 || parts.size() == 3) && src.find('*') == std::string_view::npos) {
    if (!job_id || parse_unsigned<std::uint32_t>(parts.back()) == job_id || parts.size() == 3) {
      return cap_parts(std::string(src));
    }
    return cap_parts(std::string(src) + '.' + std::to_string(*job_id));
  }
  std::vector<std::string> pieces;
  if (!context_name.empty()) {
    if (auto context = sanitize_source_part(context_name); !context.empty())
      pieces.push_back(std::move(context));
  }
  if (!src.empty()) {
    std::string rest(src);
    // Keeps a long source in one place after the context: "a.b.c.d" in "core" gives
    // "core.a_b_c_d".
    if (parts.size() >= 3) std::replace(rest.begin(), rest.end(), '.', '_');
    std::erase(rest, '*');
    while (!rest.empty() && rest.back() == '.') rest.pop_back();
    if (!rest.empty()) pieces.push_back(std::move(rest));
  }
  if (job_id) pieces.push_back(std::to_string(*job_id));
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined += '.';
    joined += piece;
  }
  return cap_parts(std::move(joined));
}

std::uint8_t entry_level(std::uint8_t level) {
  return level <= 1 ? 0 : level == 2 ? 10 : level == 3 ? 30 : 254;
}

// The bounds are the values entry_level writes, so levels 1 to 4 survive the round trip, while 0
// comes back as 1.
std::uint8_t record_level(std::uint8_t level) {
  return level < 10 ? 1 : level < 30 ? 2 : level < 254 ? 3 : 4;
}

LogEntry LogBatchEntry::to_log_entry() const {
  auto source = build_record_source(context_name, src, job_id != 0 ? std::optional(job_id) : std::nullopt);
  return LogBatchEntry(*this).into_log_entry(std::move(source));
}

LogEntry LogBatchEntry::into_log_entry(std::string source) && {
  LogEntry entry{std::move(source), std::move(tags), std::move(content), 0, epoch, entry_level(loglevel)};
  if (error) entry.tags.emplace_back(kErrorTag);
  if (job_id != 0) entry.tags.push_back(job_tag(job_id));
  return entry;
}

LogBatchEntry LogBatchEntry::from_log_entry(const LogEntry& entry) {
  LogBatchEntry record;
  const auto parts = split_dots(entry.src);
  record.context_name = std::string(parts[0]);
  record.src.clear();
  std::uint32_t source_job = 0;
  if (parts.size() > 1) {
    // "core.web.7" gives context "core", source "web" and job 7; "core.7" leaves the source empty.
    if (auto job = parse_unsigned<std::uint32_t>(parts.back())) {
      record.src = join(parts, 1, parts.size() - 1, '.');
      source_job = *job;
    } else {
      record.src = join(parts, 1, parts.size(), '.');
    }
  }
  std::uint32_t tag_job = 0;
  for (const auto& tag : entry.tags) {
    if (tag == kErrorTag) {
      record.error = true;
    } else if (tag.size() >= 5 && tag.starts_with("job:")) {
      // A "job:" tag whose rest is no number stays an ordinary tag.
      if (auto job = parse_unsigned<std::uint32_t>(std::string_view(tag).substr(4))) {
        tag_job = *job;
      } else {
        record.tags.push_back(tag);
      }
    } else {
      record.tags.push_back(tag);
    }
  }
  // The job in the source name wins; a last part of 0 counts as none and lets the tag decide.
  record.job_id = source_job != 0 ? source_job : tag_job;
  record.content = entry.content;
  record.epoch = entry.epoch;
  record.loglevel = record_level(entry.level);
  return record;
}

}  // namespace zelk::logs
