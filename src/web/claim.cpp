#include "web/claim.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "os/fd.hpp"

namespace zelk::web {

Result<void, std::string> check_socket_free(const std::string& path) {
  sockaddr_un address{};
  // A path the address cannot hold cannot be bound either; the bind reports it.
  if (path.empty() || path.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  os::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return {};
  // A listening socket takes the connection into its backlog at once, or refuses with EAGAIN while
  // the backlog is full; a stale file refuses, a missing one is not there: both are free.
  int connected = -1;
  do {
    connected = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 && errno != EAGAIN) return {};
  return unexpected(fmt::format("another daemon answers on {}", utf8_lossy(path)));
}

}  // namespace zelk::web
