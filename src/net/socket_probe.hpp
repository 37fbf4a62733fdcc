// A knock on a Unix socket file: whether something listens on it, found without waiting.
#pragma once

#include <string>

namespace zelk::net {

// The error number of one non-blocking connect to the Unix socket at `path`, 0 when the connection
// is taken at once. A listener takes it into its backlog, or refuses with EAGAIN while that is full;
// a socket file that nobody listens on refuses with ECONNREFUSED. A path too long for a socket
// address is reached through a descriptor of the file itself, never through a link at its end.
int connect_error(const std::string& path);

}  // namespace zelk::net
