#include "scripts/names.hpp"

#include <limits>

#include "base/text.hpp"

namespace zelk::scripts {

namespace {
constexpr std::string_view kSuffix = ".rhai";
constexpr std::string_view kHeaderMark = "// META:";
}  // namespace

std::string snake_case_name(std::string_view name) {
  std::string out = to_lower(name);
  for (char& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

std::string script_action_name(std::string_view rel_path) {
  while (rel_path.ends_with(kSuffix)) rel_path.remove_suffix(kSuffix.size());
  std::string out(kActionContext);
  out += '.';
  for (char c : rel_path) out += c == '/' ? '.' : c;
  return out;
}

bool is_script_name(std::string_view name) { return name.ends_with(kSuffix); }

ScriptHeader parse_script_header(std::string_view text) {
  ScriptHeader header;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (!line.starts_with(kHeaderMark)) continue;
    const auto rest = trim(line.substr(kHeaderMark.size()));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim(rest.substr(0, colon));
    const auto value = trim(rest.substr(colon + 1));
    if (key == "interval") {
      if (auto minutes = parse_unsigned<std::uint64_t>(value)) header.interval_minutes = *minutes;
    } else if (key == "disabled") {
      header.disabled = value == "true";
    }
  }
  return header;
}

std::uint32_t interval_ms(std::uint64_t minutes) {
  constexpr std::uint64_t kCap = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMinute = 60000;
  return static_cast<std::uint32_t>(minutes > kCap / kMinute ? kCap : minutes * kMinute);
}

}  // namespace zelk::scripts
