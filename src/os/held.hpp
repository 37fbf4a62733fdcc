// Processes the daemon watches but did not start (jobs an earlier daemon left running), each held
// by a pidfd taken when it was recognised. While a pid is held, this folder's liveness tests, waits
// and signals for it go through that pidfd alone: once the process has ended its pid stays gone,
// even after the kernel hands the number to a stranger.
#pragma once

#include <cstdint>
#include <optional>

#include "os/fd.hpp"

namespace zelk::os {

// Holds the process behind `pidfd`, which must be `pid`'s; false, holding nothing, when it has
// ended already.
bool hold_process(std::uint32_t pid, Fd pidfd);

// For a held pid, whether its process still runs; nothing for a pid that is not held.
std::optional<bool> held_alive(std::uint32_t pid);

// For a held pid, a duplicate of its pidfd (invalid when the duplicate failed); nothing for a pid
// that is not held.
std::optional<Fd> held_pidfd(std::uint32_t pid);

// Sends `sig` to a held pid's process: 0 or the error number (ESRCH once it has ended); nothing for
// a pid that is not held.
std::optional<int> held_signal(std::uint32_t pid, int sig);

// Forgets the pid when its held process has ended: a process of the daemon's own has the number
// now (a new child, or one found below a live process).
void release_ended(std::uint32_t pid);

}  // namespace zelk::os
