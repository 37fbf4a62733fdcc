// The well-known places under the user's home folder, resolved from the environment.
#pragma once

#include <string>
#include <string_view>

namespace zelk::paths {

// `right` after `left` with one "/" between them; an absolute `right` replaces `left`, and an empty
// `left` leaves `right` alone.
std::string join(std::string_view left, std::string_view right);

// HOME, or "/tmp" when it is unset.
std::string home();
// ZELK_SOCKET_DIR as it stands (even empty), else zelk/var/sockets under HOME or "/tmp". A value
// that is not UTF-8 counts as unset.
std::string socket_dir();
// ZELK_PROC_SOCKET, else zelk_proc/rpc.sock under the socket folder.
std::string default_socket();
// zelk/code/secrets under the home folder.
std::string secrets_dir();

}  // namespace zelk::paths
