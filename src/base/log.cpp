#include "base/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/text.hpp"

namespace zelk::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Prints the level as the five-column upper-case word (" WARN").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                 "ERROR", "ERROR", "  OFF"};
    const auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

void init(std::string_view default_level) {
  // Colour codes are for a person at a terminal; in a file or a pipe they are noise.
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && !env::is_set("NO_COLOR");
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("zelk", sink);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  logger->set_formatter(std::move(formatter));
  // A level name that is not known leaves the default, info, in place.
  auto level = spdlog::level::from_str(std::string(default_level));
  if (level == spdlog::level::off && default_level != "off") level = spdlog::level::info;
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  if (env::get("SPDLOG_LEVEL")) spdlog::cfg::load_env_levels();
}

bool enabled(Level level) { return spdlog::default_logger_raw()->should_log(to_spdlog(level)); }

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto* logger = spdlog::default_logger_raw();
  const auto lvl = to_spdlog(level);
  if (!logger->should_log(lvl)) return;
  fmt::memory_buffer line;
  // The filter is by level alone and the line shows the message and the fields, so the target
  // goes unused here.
  (void)target;
  line.append(message.data(), message.data() + message.size());
  for (const auto& field : fields) {
    // A line break or another control character in a value would let it end the line early and
    // make what follows read as an event of its own.
    if (has_control(field.value))
      fmt::format_to(std::back_inserter(line), " {}={}", field.key, debug_quoted(field.value));
    else
      fmt::format_to(std::back_inserter(line), " {}={}", field.key, field.value);
  }
  logger->log(lvl, std::string_view(line.data(), line.size()));
}

}  // namespace zelk::log
