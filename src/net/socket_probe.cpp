/*
 * Makes one non-blocking connect to a socket path and closes the descriptor again on return.
 */
#include "net/socket_probe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "os/fd.hpp"

namespace zelk::net {

int connect_error(const std::string& path) {
  std::string target = path;
  // Declared out here so that the descriptor stays open until after the connect, which goes
  // through its /proc/self/fd name.
  os::Fd file;
  sockaddr_un address{};
  if (target.size() >= sizeof address.sun_path) {
    file = os::Fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return errno;
    target = "/proc/self/fd/" + std::to_string(file.get());
  }
  address.sun_family = AF_UNIX;
  target.copy(address.sun_path, sizeof address.sun_path - 1);
  const os::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return errno;
  while (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace zelk::net
