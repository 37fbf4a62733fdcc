// The well-known places under the user's home folder, resolved from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::paths {

// `right` after `left` with one "/" between them; an absolute `right` replaces `left`, and an empty
// `left` leaves `right` alone.
std::string join(std::string_view left, std::string_view right);

// HOME when it is set and not empty, else the home folder of the user's account entry; none when
// neither gives one.
std::optional<std::string> user_home();
// ZELK_SOCKET_DIR as it stands (even empty), else zelk/var/sockets under HOME or "/tmp". A value
// that is not UTF-8 counts as unset.
std::string socket_dir();
// ZELK_PROC_SOCKET, else zelk_proc/rpc.sock under the socket folder.
std::string default_socket();
// zelk/code/secrets under user_home(); none without a home folder, since the copy of the user's
// secrets has no place in a folder that others share.
std::optional<std::string> secrets_dir();

}  // namespace zelk::paths
