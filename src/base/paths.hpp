// The well-known places under the user's home folder, resolved from the environment.
#pragma once

#include <string>

namespace zelk::paths {

// HOME, or "/tmp" when it is unset.
std::string home();
// ZELK_SOCKET_DIR, else zelk/var/sockets under the home folder.
std::string socket_dir();
// ZELK_PROC_SOCKET, else zelk_proc/rpc.sock under the socket folder.
std::string default_socket();
// zelk/var/zelk_proc.db under the home folder.
std::string default_db();
// zelk/var/logs under the home folder.
std::string log_dir();
// zelk/code/secrets under the home folder.
std::string secrets_dir();
// zelk/cfg/proc under the home folder.
std::string scripts_dir();

}  // namespace zelk::paths
