#include "os/signals.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include "os/pidfd.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "os/fd.hpp"
#include "os/held.hpp"

namespace zelk::os {

namespace {

std::optional<int> parse_i32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::string signal_error(int code) {
  const char* name = ::strerrorname_np(code);
  const char* description = ::strerrordesc_np(code);
  return fmt::format("signal error: {}: {}", name ? name : "UNKNOWN", description ? description : "");
}

// Whether `id` names a child of the daemon's that has not been reaped, and whether it has exited.
// Only a child answers waitid, and a running one leaves `info` empty.
std::optional<bool> child_exited(idtype_t type, id_t id) {
  siginfo_t info{};
  if (::waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  return info.si_pid != 0;
}

}  // namespace

std::optional<int> signal_from_name(std::string_view text) {
  const std::string upper = to_upper(trim(text));
  std::string_view name = upper;
  if (name.size() >= 3 && name.substr(0, 3) == "SIG") name.remove_prefix(3);
  for (const auto& entry : kSignalNames)
    if (entry.name == name) return entry.number;
  return parse_i32(name);
}

Result<int, std::string> parse_signal(std::string_view text) {
  const auto number = signal_from_name(text);
  if (!number) return unexpected(fmt::format("unknown signal: {}", text));
  if (*number < 1 || *number > 31) return unexpected(fmt::format("invalid signal number: {}", *number));
  return *number;
}

bool signallable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX) && static_cast<pid_t>(pid) != ::getpid();
}

Result<void, std::string> send_signal(std::uint32_t pid, int sig) {
  if (!signallable(pid)) return unexpected(fmt::format("signal error: refusing to signal pid {}", pid));
  const auto held = held_signal(pid, sig);
  if (held ? *held == 0 : ::kill(static_cast<pid_t>(pid), sig) == 0) return {};
  return unexpected(signal_error(held ? *held : errno));
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (auto held = held_alive(pid)) return *held;
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0) return false;
  // Signal 0 still reaches a zombie; its pidfd, though, is readable as soon as it has exited.
  Fd pidfd(pidfd_open(p));
  if (!pidfd) return errno != ESRCH;
  pollfd entry{pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

bool owned_alive(std::uint32_t pid) {
  if (!signallable(pid)) return false;
  if (auto held = held_alive(pid)) return *held;
  // The link to a child needs no descriptor, so a daemon out of descriptors still sees its jobs.
  return child_exited(P_PID, static_cast<id_t>(pid)) == false;
}

Result<void, std::string> signal_owned(std::uint32_t pid, int sig) {
  if (!signallable(pid)) return unexpected(signal_error(ESRCH));
  if (auto held = held_signal(pid, sig)) {
    if (*held == 0) return {};
    return unexpected(signal_error(*held));
  }
  // Checked through the pidfd that the signal then takes, so no reap in between can redirect it.
  Fd pidfd(pidfd_open(static_cast<pid_t>(pid)));
  if (!pidfd) return unexpected(signal_error(errno));
  if (child_exited(static_cast<idtype_t>(kWaitPidfd), static_cast<id_t>(pidfd.get())) != false)
    return unexpected(signal_error(ESRCH));
  if (pidfd_send_signal(pidfd.get(), sig) == 0) return {};
  return unexpected(signal_error(errno));
}

}  // namespace zelk::os
