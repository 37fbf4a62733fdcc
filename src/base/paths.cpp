#include "base/paths.hpp"

#include "base/env.hpp"

namespace zelk::paths {

std::string home() {
  auto value = env::get("HOME");
  return value ? *value : std::string("/tmp");
}

std::string socket_dir() {
  if (auto dir = env::get("ZELK_SOCKET_DIR")) return *dir;
  return home() + "/zelk/var/sockets";
}

std::string default_socket() {
  if (auto path = env::get("ZELK_PROC_SOCKET")) return *path;
  return socket_dir() + "/zelk_proc/rpc.sock";
}

std::string default_db() { return home() + "/zelk/var/zelk_proc.db"; }
std::string log_dir() { return home() + "/zelk/var/logs"; }
std::string secrets_dir() { return home() + "/zelk/code/secrets"; }
std::string scripts_dir() { return home() + "/zelk/cfg/proc"; }

}  // namespace zelk::paths
