#include "executor/stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "os/signals.hpp"
#include "os/spawn.hpp"
#include "os/tree.hpp"
#include "support/tree_exit.hpp"

namespace zelk::executor {
namespace {

using std::chrono::milliseconds;

os::Child start(const char* script) {
  os::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.env = env::all();
  command.out = os::Stdio::null();
  command.err = os::Stdio::null();
  auto child = os::spawn(command);
  EXPECT_TRUE(child);
  return std::move(*child);
}

struct Stopped {
  Result<void, std::string> result;
  milliseconds took{};
};

// The loop is made before any child: the thread sanitizer takes a spawn for a fork and loses track
// of threads and locks made after it.
struct Loop {
  boost::asio::io_context io;
};

Stopped stop(Loop& loop, std::uint32_t pid, const char* signal, std::uint64_t timeout_ms) {
  auto& io = loop.io;
  std::optional<Result<void, std::string>> result;
  const auto start_at = std::chrono::steady_clock::now();
  // A generous time for SIGKILL: a loaded machine may take a while to end the tree, and the stop
  // ends as soon as it is gone anyway.
  StopSettings settings;
  settings.after_kill = milliseconds(10000);
  boost::asio::co_spawn(io, stop_process_tree(pid, signal, timeout_ms, settings),
                        [&](std::exception_ptr, Result<void, std::string> r) { result = std::move(r); });
  io.run();
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_at);
  EXPECT_TRUE(result);
  return {result ? *result : unexpected(std::string("no result")), took};
}

// Waits until the shell has started its child, so that the tree has two levels.
void await_child(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (os::process_descendants(pid).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
}

TEST(StopProcessTree, EndsAsSoonAsTheTreeIsGone) {
  Loop loop;
  auto child = start("sleep 30; true");
  await_child(child.pid());
  const auto descendants = os::process_descendants(child.pid());
  ASSERT_EQ(descendants.size(), 1u);
  // A stop signal that names nothing is SIGTERM.
  const auto stopped = stop(loop, child.pid(), "NOPE", 20000);
  EXPECT_TRUE(stopped.result) << stopped.result.error();
  EXPECT_LT(stopped.took, milliseconds(1500));
  EXPECT_FALSE(os::pid_alive(descendants[0].pid));
  const auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(zelk::testing::ended_with_its_tree(*status, SIGTERM)) << status->code;
}

TEST(StopProcessTree, KillsWhatIgnoresTheStopSignalAfterTheTimeOut) {
  // An ignored signal stays ignored across exec, so the sleep below ignores SIGINT too.
  Loop loop;
  auto child = start("trap '' INT; sleep 30; true");
  await_child(child.pid());
  const auto descendants = os::process_descendants(child.pid());
  ASSERT_EQ(descendants.size(), 1u);
  const auto stopped = stop(loop, child.pid(), "SIGINT", 300);
  EXPECT_TRUE(stopped.result) << stopped.result.error();
  EXPECT_GE(stopped.took, milliseconds(290));
  EXPECT_LT(stopped.took, milliseconds(8000));  // did not wait out the time given to SIGKILL
  EXPECT_FALSE(os::pid_alive(descendants[0].pid));
  const auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(zelk::testing::ended_with_its_tree(*status, SIGKILL)) << status->code;
}

}  // namespace
}  // namespace zelk::executor
