// The server's log record and its mapping onto the store: sources composed from a context, a
// short source and a job id; tags that carry the error flag and the job; levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/line.hpp"

namespace zelk::logs {

struct LogBatchEntry {
  std::string context_name = "core";
  std::string src;  // a short name, or a full dotted source
  std::vector<std::string> tags;
  std::string content;
  std::uint32_t epoch = 0;   // 0: the store stamps the time of acceptance
  std::uint32_t job_id = 0;  // 0: none
  bool error = false;
  std::uint8_t loglevel = 0;

  // The store's entry: its source, then the tags followed by "error:1" and "job:<id>".
  LogEntry to_log_entry() const;
  // The same, moving the record's texts, under a source already built by build_record_source.
  LogEntry into_log_entry(std::string source) &&;
  // The record of a stored entry: context, short source and job rebuilt from the source name.
  static LogBatchEntry from_log_entry(const LogEntry& entry);

  bool operator==(const LogBatchEntry&) const = default;
};

// Lower-case ASCII letters and digits, every run of other characters one "_" between them.
std::string sanitize_source_part(std::string_view text);

// The dotted source under which a record is stored; see the table in the tests.
std::string build_record_source(std::string_view context_name, std::string_view src,
                                std::optional<std::uint32_t> job_id);

// Record levels 0 and 1 are stored as 0, 2 as 10, 3 as 30, the rest as 254; stored levels read
// back as 1 (below 10), 2 (below 30), 3 (below 254) and 4.
std::uint8_t entry_level(std::uint8_t record_level);
std::uint8_t record_level(std::uint8_t entry_level);

}  // namespace zelk::logs
