// How a script file is named: the lower snake case the scanner gives files and folders, the action
// a script's relative path stands for, and the header lines that give it a schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::scripts {

// Every script action lives in this context, and its name starts with it and ".".
inline constexpr std::string_view kActionContext = "startup";

// Lower case (full Unicode mapping), spaces and hyphens turned into "_"; nothing else changes.
std::string snake_case_name(std::string_view name);

// "startup." then the relative path without its trailing ".rhai" suffixes, "/" turned into ".":
// "tools/daily_backup.rhai" gives "startup.tools.daily_backup".
std::string script_action_name(std::string_view rel_path);

// A name of at least five bytes that ends in ".rhai".
bool is_script_name(std::string_view name);

struct ScriptHeader {
  std::optional<std::uint64_t> interval_minutes;
  bool disabled = false;
};

// Reads the "// META: key: value" lines anywhere in the text. "interval" takes an unsigned decimal
// (a bad value leaves the earlier one); "disabled" is true only for the exact value "true", and the
// last such line counts.
ScriptHeader parse_script_header(std::string_view text);

// The interval of a header in milliseconds, saturating at the largest 32-bit value.
std::uint32_t interval_ms(std::uint64_t minutes);

}  // namespace zelk::scripts
