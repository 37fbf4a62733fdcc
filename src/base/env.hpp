// The daemon's environment, kept behind one mutex: the process's own is read once and never
// changed with setenv, so threads that start children can read it safely.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::env {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> get(std::string_view name);
// The variable when it is set to valid UTF-8 text, an empty value included.
std::optional<std::string> get_utf8(std::string_view name);
// True when the variable is set to a non-empty value.
bool is_set(std::string_view name);
void set(std::string_view name, std::string_view value);
void remove(std::string_view name);
// Every variable, in the order the process received them, later sets appended.
Vars all();

}  // namespace zelk::env
