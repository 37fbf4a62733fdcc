#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/env.hpp"

namespace zelk::paths {
namespace {

TEST(Paths, JoinKeepsOneSeparatorAndLetsAnAbsolutePathStand) {
  EXPECT_EQ(join("/a", "b"), "/a/b");
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("/a", "/run/b.sock"), "/run/b.sock");
}

TEST(Paths, SocketsFollowTheEnvironment) {
  struct Case {
    std::optional<const char*> home, socket_dir;
    const char* socket;
  } cases[] = {
      {"/home/u", std::nullopt, "/home/u/zelk/var/sockets/zelk_proc/rpc.sock"},
      {std::nullopt, std::nullopt, "/tmp/zelk/var/sockets/zelk_proc/rpc.sock"},
      {"/home/u", "", "zelk_proc/rpc.sock"},
      {"/home/u", "/run/s/", "/run/s/zelk_proc/rpc.sock"},
      {"", std::nullopt, "zelk/var/sockets/zelk_proc/rpc.sock"},
      {"/home/\xff", std::nullopt, "/tmp/zelk/var/sockets/zelk_proc/rpc.sock"},
  };
  const auto saved_home = env::get("HOME");
  for (const auto& c : cases) {
    c.home ? env::set("HOME", *c.home) : env::remove("HOME");
    c.socket_dir ? env::set("ZELK_SOCKET_DIR", *c.socket_dir) : env::remove("ZELK_SOCKET_DIR");
    EXPECT_EQ(default_socket(), c.socket) << c.home.value_or("-") << " " << c.socket_dir.value_or("-");
  }
  env::set("ZELK_PROC_SOCKET", "/x/rpc.sock");
  EXPECT_EQ(default_socket(), "/x/rpc.sock");
  env::remove("ZELK_PROC_SOCKET");
  env::remove("ZELK_SOCKET_DIR");
  saved_home ? env::set("HOME", *saved_home) : env::remove("HOME");
}

}  // namespace
}  // namespace zelk::paths
