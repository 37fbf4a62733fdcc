#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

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
  if (auto dir = utf8_var("ZELK_SOCKET_DIR")) return *dir;
  return join(utf8_var("HOME").value_or("/tmp"), "zelk/var/sockets");
}

std::string default_socket() {
  if (auto path = utf8_var("ZELK_PROC_SOCKET")) return *path;
  return join(join(socket_dir(), "zelk_proc"), "rpc.sock");
}

std::string service_socket_path(std::string_view service, std::string_view entry) {
  return join(join(socket_dir(), service), entry);
}

std::string ready_marker_path(std::string_view service) {
  return join(join(socket_dir(), service), ".ready");
}

std::optional<std::string> secrets_dir() {
  auto home = user_home();
  if (!home) return std::nullopt;
  return join(*home, "zelk/code/secrets");
}
std::string scripts_dir() { return home() + "/zelk/cfg/proc"; }

}  // namespace zelk::paths
