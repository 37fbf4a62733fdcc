// Reading the store back from its folders: the source scan and its cache, day files in date
// order, and the reading of their lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "logs/config.hpp"
#include "logs/line.hpp"
#include "logs/source_index.hpp"

namespace zelk::logs {

struct LogQuery {
  std::string prefix;             // dotted source prefix, matched part by part; empty: every source
  std::vector<std::string> tags;  // each must be among an entry's tags
  std::uint32_t epoch_from = 0;
  std::uint32_t epoch_to = 4294967295u;
  std::uint64_t limit = 0;  // most entries returned; 0 and more than 2000 mean 2000
  // Applied before the limit, so that pages of errors or levels are full.
  bool error_only = false;                   // keep only entries tagged "error:1"
  std::optional<std::uint8_t> loglevel_max;  // keep entries whose record level is at most this
};

struct DeleteReport {
  std::uint64_t files_removed = 0;
  std::uint64_t lines_removed = 0;
};

// The sources under `root`: the folders at depth 1 to 3 that directly hold a day file, ascending
// by bytes. A folder that cannot be listed fails the walk.
Result<std::shared_ptr<const SourceList>, LoggerError> walk_root(const std::string& root);

struct DayFile {
  std::string path;
  std::int64_t date;  // days since 1970-01-01, see day_file_date
};
// The day files of a source, oldest first by their true date, then by name.
std::vector<DayFile> list_day_files(std::string_view root, std::string_view source);

// Calls `line` for every line of the file that is valid UTF-8, without its line ending. False
// when the file cannot be opened; a read error ends the file early.
bool for_each_line(const std::string& path, const std::function<void(std::string_view)>& line);

}  // namespace zelk::logs
