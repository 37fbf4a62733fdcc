// The cursor-report filter of terminal jobs. Its output must not depend on how the terminal's
// output was cut into reads: the input is fed whole, and again in reads whose lengths come from
// the input's first bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "executor/pty_job.hpp"

using zelk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t* cuts = data;
  const std::string_view output(reinterpret_cast<const char*>(data + 4), size - 4);

  zelk::executor::CursorReportFilter whole;
  const std::string expected = whole.strip(output);
  require(expected.size() <= output.size(), "the filter only removes bytes");

  zelk::executor::CursorReportFilter split;
  std::string got;
  std::size_t at = 0;
  for (std::size_t k = 0; at < output.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(output.size() - at, cuts[k % 4] % 16 + 1);
    got += split.strip(output.substr(at, n));
    at += n;
  }
  require(got == expected, "the reads' cuts do not change the output");
  return 0;
}
