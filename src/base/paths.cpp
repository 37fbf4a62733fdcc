#include "base/paths.hpp"

#include <optional>

#include "base/env.hpp"
#include "base/text.hpp"

namespace zelk::paths {

namespace {

std::optional<std::string> utf8_var(std::string_view name) {
  auto value = env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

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
  if (auto dir = utf8_var("ZELK_SOCKET_DIR")) return *dir;
  return join(utf8_var("HOME").value_or("/tmp"), "zelk/var/sockets");
}

std::string default_socket() {
  if (auto path = utf8_var("ZELK_PROC_SOCKET")) return *path;
  return join(join(socket_dir(), "zelk_proc"), "rpc.sock");
}

std::string secrets_dir() { return home() + "/zelk/code/secrets"; }

}  // namespace zelk::paths
