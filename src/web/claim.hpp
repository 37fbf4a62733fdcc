// Whether the socket path is free to take: a daemon that answers there keeps it, and only a socket
// file that nobody listens on any more may be replaced.
#pragma once

#include <string>

#include "base/result.hpp"

namespace zelk::web {

// Tries to connect to `path`. "another daemon answers on {path}" when a connection is accepted;
// success when nothing is there or nobody listens.
Result<void, std::string> check_socket_free(const std::string& path);

}  // namespace zelk::web
