// The pidfd calls, made directly: the C library's header of this release lacks C linkage.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

namespace zelk::os {

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// With this flag the signal goes to the process group that the pidfd's process leads, resolved
// through the pidfd and never through a number; kernels before 6.9 refuse it with EINVAL.
inline constexpr unsigned kSignalProcessGroup = 1U << 2;

inline int pidfd_send_signal(int pidfd, int sig, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// The waitid type that names a child by its pidfd (the C library's enumeration lacks it).
inline constexpr int kWaitPidfd = 3;

}  // namespace zelk::os
