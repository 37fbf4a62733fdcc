// Signals by number and name, sending one to a single process, and whether a process still runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelk::os {

struct SignalName {
  std::string_view name;  // without the "SIG" prefix
  int number;
};

// Every name the parser knows, in Linux numbering: the standard signals 1 to 31 and the aliases
// IOT and POLL. Real-time signals have numbers only.
inline constexpr std::array<SignalName, 33> kSignalNames{{
    {"HUP", 1},    {"INT", 2},   {"QUIT", 3},    {"ILL", 4},   {"TRAP", 5},  {"ABRT", 6},    {"IOT", 6},
    {"BUS", 7},    {"FPE", 8},   {"KILL", 9},    {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},   {"PIPE", 13},
    {"ALRM", 14},  {"TERM", 15}, {"STKFLT", 16}, {"CHLD", 17}, {"CONT", 18}, {"STOP", 19},   {"TSTP", 20},
    {"TTIN", 21},  {"TTOU", 22}, {"URG", 23},    {"XCPU", 24}, {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27},
    {"WINCH", 28}, {"IO", 29},   {"POLL", 29},   {"PWR", 30},  {"SYS", 31},
}};

// A name with or without "SIG" in any case and with surrounding white space, or any decimal that
// fits 32 signed bits (with one optional sign). No range check.
std::optional<int> signal_from_name(std::string_view text);

// A signal from 1 to 31, else "invalid signal number: {n}" or "unknown signal: {text}".
Result<int, std::string> parse_signal(std::string_view text);

// Whether a pid may be signalled at all: positive as a signed 32-bit number and not the daemon's
// own. Every signalling function here refuses the others, so no signal reaches a process group.
bool signallable(std::uint32_t pid);

// Sends one signal to one process; the error reads "signal error: ESRCH: No such process".
Result<void, std::string> send_signal(std::uint32_t pid, int sig);

// True while the process exists and has not exited: a zombie, which only waits to be reaped, is
// gone, and so is a process that signal 0 may not reach.
bool pid_alive(std::uint32_t pid);

// The same for a process that must be the daemon's own, as a job's is: one it holds through a
// pidfd (held.hpp), or a child of its own that has not been reaped, which the kernel's link to its
// parent proves (until it is reaped its number is nobody else's). Any other process at that number
// may be anyone's: it counts as gone.
bool owned_alive(std::uint32_t pid);
// Sends one signal to such a process, through its pidfd; the error as send_signal writes it, ESRCH
// for a process that is not the daemon's own or has exited.
Result<void, std::string> signal_owned(std::uint32_t pid, int sig);

}  // namespace zelk::os
