// Fixtures of the process tests: short-lived children, a private folder, reads and waits with a
// deadline.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/env.hpp"
#include "os/spawn.hpp"
#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

namespace zelk::os::testing {

using namespace std::chrono_literals;
using zelk::testing::FilledToTheMargin;
using zelk::testing::open_descriptors;
using Clock = std::chrono::steady_clock;

// A private folder, also the HOME of the children.
struct TempDir {
  zelk::testing::TempDir dir{"zelk-os"};
  const std::filesystem::path path = dir.path();
  TempDir() { env::set("HOME", path.string()); }
};

inline Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = env::all();
  return c;
}

// A process of its own (a shell would add a child).
inline Command sleeper(const char* seconds) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {seconds};
  return c;
}

inline Child start(Command command) {
  auto child = spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  if (!child) std::abort();
  return std::move(*child);
}

// Reads until `needle` has appeared (true) or the deadline passes; everything read is appended.
inline bool read_until(int fd, std::string& text, std::string_view needle, Clock::duration within = 10s) {
  const auto deadline = Clock::now() + within;
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text.find(needle) != std::string::npos;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the end of the stream, or what came before the deadline.
inline std::string read_all(int fd, Clock::duration within = 10s) {
  const auto deadline = Clock::now() + within;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return text;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

template <class Pred>
bool wait_until(Pred pred, Clock::duration within = 10s) {
  const auto deadline = Clock::now() + within;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace zelk::os::testing
