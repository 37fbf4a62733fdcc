#include "web/claim.hpp"

#include <sys/un.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/socket_probe.hpp"

namespace zelk::web {

Result<void, std::string> check_socket_free(const std::string& path) {
  // A path the address cannot hold cannot be bound either; the bind reports it.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  // A stale file refuses, a missing one is not there: both are free.
  const int error = net::connect_error(path);
  if (error != 0 && error != EAGAIN) return {};
  return unexpected(fmt::format("another daemon answers on {}", utf8_lossy(path)));
}

}  // namespace zelk::web
