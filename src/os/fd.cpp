#include "os/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zelk::os {

void Fd::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd Fd::duplicate() const { return Fd(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

}  // namespace zelk::os
