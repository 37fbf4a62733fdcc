#include "os/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace zelk::os {

void Fd::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd Fd::duplicate() const { return Fd(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

int margin_start() {
  rlimit limit{};
  constexpr auto kUnbounded = std::numeric_limits<int>::max();
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= static_cast<rlim_t>(kUnbounded))
    return kUnbounded;
  return static_cast<int>(limit.rlim_cur - std::min<rlim_t>(32, limit.rlim_cur / 16));
}

}  // namespace zelk::os
