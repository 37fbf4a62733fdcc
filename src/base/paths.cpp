#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/env.hpp"

namespace zelk::paths {

std::string join(std::string_view left, std::string_view right) {
  if (left.empty() || right.starts_with('/')) return std::string(right);
  std::string path(left);
  if (!path.ends_with('/')) path += '/';
  path += right;
  return path;
}

std::optional<std::string> user_home() {
  if (auto value = env::get("HOME"); value && !value->empty()) return value;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  if (!found->pw_dir || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::string socket_dir() {
  if (auto dir = env::get_utf8("ZELK_SOCKET_DIR")) return *dir;
  return join(env::get_utf8("HOME").value_or("/tmp"), "zelk/var/sockets");
}

std::string default_socket() {
  if (auto path = env::get_utf8("ZELK_PROC_SOCKET")) return *path;
  return join(join(socket_dir(), "zelk_proc"), "rpc.sock");
}

std::optional<std::string> secrets_dir() {
  auto home = user_home();
  if (!home) return std::nullopt;
  return join(*home, "zelk/code/secrets");
}

}  // namespace zelk::paths
