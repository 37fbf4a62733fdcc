// The stored line reader of the log store. A line that reads is written back by the line writer
// to a line that reads again. Writing normalises (TABs in the content, an only tag that is empty),
// so from the second writing on, the line and the entry no longer change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "logs/line.hpp"

using zelk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint32_t> jobs;
  zelk::logs::line_job_tags(line, jobs);
  auto entry = zelk::logs::parse_line(line, "fuzz.src");
  if (!entry || entry->epoch == 0) return 0;  // epoch 0 is stamped with the time when written
  // Tags reach the writer as JSON strings or the daemon's own texts, always valid UTF-8; in other
  // bytes, dropping white space could join stray bytes into a new character.
  if (!zelk::is_valid_utf8(line)) return 0;

  std::string written = zelk::logs::format_line(*entry, 1);
  require(!written.empty() && written.back() == '\n', "a written line ends with LF");
  written.pop_back();
  require(written.find('\n') == std::string::npos, "a written line is one line");
  auto again = zelk::logs::parse_line(written, "fuzz.src");
  require(again.has_value(), "a written line reads back");
  require(again->epoch == entry->epoch && again->logid == entry->logid && again->level == entry->level,
          "the numbers survive");
  const std::string rewritten = zelk::logs::format_line(*again, 1);
  auto third =
      zelk::logs::parse_line(std::string_view(rewritten).substr(0, rewritten.size() - 1), "fuzz.src");
  require(third == again, "a written entry reads back the same");
  require(zelk::logs::format_line(*third, 1) == rewritten, "a written line's text is stable");
  return 0;
}
