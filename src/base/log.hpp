// The daemon's own log: structured events with a level, a target (the module path of their
// source), a fixed message and named fields, written to standard output one line each: time stamp,
// level, message and fields. A field value that holds a control character is written in its quoted
// debug form, so no value can break its event into several lines.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zelk::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

using Fields = std::initializer_list<Field>;

// Installs the log: the filter comes from SPDLOG_LEVEL when set, else from `default_level`
// ("trace", "debug", "info", "warn", "error" or "off"). Colour only when standard output is a
// terminal and NO_COLOR is not set to a non-empty value.
void init(std::string_view default_level);

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Error, t, m, f); }

}  // namespace zelk::log
