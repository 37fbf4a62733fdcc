#include "os/kill_rules.hpp"

#include <unistd.h>

#include <csignal>
#include <string>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "os/proc.hpp"
#include "os/signals.hpp"
#include "os/spawn.hpp"

namespace zelk::os {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::shutdown";

}  // namespace

bool name_matches(std::string_view filter, std::string_view name) {
  const bool leading = !filter.empty() && filter.front() == '*';
  const bool trailing = !filter.empty() && filter.back() == '*';
  if (!leading && !trailing) return name == filter;
  std::string core;
  for (char c : filter)
    if (c != '*') core.push_back(c);
  if (leading && trailing) return name.find(core) != std::string_view::npos;
  if (trailing) return name.starts_with(core);
  return name.ends_with(core);
}

std::vector<std::uint32_t> parse_pid_lines(std::string_view output) {
  std::vector<std::uint32_t> pids;
  const std::string text = utf8_lossy(output);
  for (auto line : split_lines(text)) {
    line = trim(line);
    if (line.empty()) continue;
    if (auto pid = parse_unsigned<std::uint32_t>(line)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint32_t> kill_port_listeners(std::uint16_t port) {
  Command lsof;
  lsof.program = "lsof";
  lsof.args = {"-ti", ":" + std::to_string(port), "-sTCP:LISTEN"};
  lsof.env = env::all();
  auto captured = run_capture(std::move(lsof));
  if (!captured || captured->status != ExitStatus{false, 0}) return {};
  std::vector<std::uint32_t> killed;
  for (auto pid : parse_pid_lines(captured->out)) {
    if (!signallable(pid)) continue;
    log::info(kTarget, "graceful shutdown: killing process on port", {{"pid", pid}, {"port", port}});
    (void)send_signal(pid, SIGKILL);
    killed.push_back(pid);
  }
  return killed;
}

std::vector<std::uint32_t> kill_matching_processes(std::string_view filter) {
  std::vector<std::uint32_t> killed;
  for (const auto& process : proc::process_table()) {
    if (!name_matches(filter, process.name) || !signallable(process.pid)) continue;
    log::info(kTarget, "graceful shutdown: killing matching process",
              {{"pid", process.pid}, {"name", process.name}, {"filter", filter}});
    (void)send_signal(process.pid, SIGKILL);
    killed.push_back(process.pid);
  }
  return killed;
}

void kill_ports_and_patterns(std::span<const std::uint16_t> ports, std::span<const std::string> filters) {
  for (auto port : ports) kill_port_listeners(port);
  for (const auto& filter : filters) kill_matching_processes(filter);
}

}  // namespace zelk::os
