#include "base/paths.hpp"

#include "base/env.hpp"

namespace zelk::paths {

std::string join(std::string_view left, std::string_view right) {
  if (left.empty() || right.starts_with('/')) return std::string(right);
  std::string path(left);
  if (!path.ends_with('/')) path += '/';
  path += right;
  return path;
}

std::string home() {
  auto value = env::get("HOME");
  return value ? *value : std::string("/tmp");
}

std::string socket_dir() {
  if (auto dir = env::get_utf8("ZELK_SOCKET_DIR")) return *dir;
  return join(env::get_utf8("HOME").value_or("/tmp"), "zelk/var/sockets");
}

std::string default_socket() {
  if (auto path = env::get_utf8("ZELK_PROC_SOCKET")) return *path;
  return join(join(socket_dir(), "zelk_proc"), "rpc.sock");
}

std::string service_socket_path(std::string_view service, std::string_view entry) {
  return join(join(socket_dir(), service), entry);
}

std::string ready_marker_path(std::string_view service) {
  return join(join(socket_dir(), service), ".ready");
}

std::string secrets_dir() { return home() + "/zelk/code/secrets"; }

}  // namespace zelk::paths
