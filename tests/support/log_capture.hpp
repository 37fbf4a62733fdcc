// The daemon's log captured in memory while a test looks at what it reports.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace zelk::testing {

// Everything logged while it lives, at every level, one event a line.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lines_.str(); }
  // How many lines hold every one of `parts`.
  template <class... Parts>
  int count(const Parts&... parts) const {
    std::istringstream in(lines_.str());
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += (... && (line.find(std::string_view(parts)) != std::string::npos));
    return n;
  }
  void clear() { lines_.str({}); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream lines_;
};

}  // namespace zelk::testing
