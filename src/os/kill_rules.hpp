// The kill rules of an action: the processes that listen on a TCP port and the processes whose
// names match a filter get SIGKILL. Blocking (they run lsof or read the process table); they log
// each kill and fail nothing. The daemon's own process is never among the victims.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

// A filter with "*" at its start, its end or both matches names that end with, begin with or
// contain the filter without its stars; without a star at either end it must equal the name, any
// "*" inside taken literally. Byte for byte, case-sensitive.
bool name_matches(std::string_view filter, std::string_view name);

// The pids that lsof lists, one a line: white space around a line is ignored, and a line that is
// not a decimal of 32 unsigned bits (with an optional "+") is skipped.
std::vector<std::uint32_t> parse_pid_lines(std::string_view output);

// Sends SIGKILL to the TCP listeners of the port, as `lsof -ti :PORT -sTCP:LISTEN` lists them (its
// clients are left alone). Returns the pids it signalled.
std::vector<std::uint32_t> kill_port_listeners(std::uint16_t port);

// Sends SIGKILL to every process whose name matches the filter. Returns the pids it signalled.
std::vector<std::uint32_t> kill_matching_processes(std::string_view filter);

// The ports' listeners in order, then the filters' matches in order.
void kill_ports_and_patterns(std::span<const std::uint16_t> ports, std::span<const std::string> filters);

}  // namespace zelk::os
