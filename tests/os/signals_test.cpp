/*
 * Covers signal parsing, the pids that may be signalled, and how a process is judged alive.
 * Parsing is tested on plain text, the rest on real children. Where a child must be a zombie, the
 * test polls its pidfd, which turns readable at the exit without reaping it; only the later wait()
 * removes the process.
 */
#include "os/signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <csignal>
#include <fstream>

#include "helpers.hpp"

namespace zelk::os {
namespace {

using namespace testing;

TEST(Signals, NamesAndNumbersParse) {
  // Case, outer whitespace, the SIG prefix and a plus sign make no difference, and the prefix may
  // even precede a number.
  for (const char* text : {"TERM", "term", "SIGTERM", "  sigterm\t", "15", "+15", "SIG15"})
    EXPECT_EQ(parse_signal(text), 15) << text;
  EXPECT_EQ(parse_signal("IOT"), 6);
  EXPECT_EQ(parse_signal("IO"), 29);
  EXPECT_EQ(parse_signal("poll"), 29);
  EXPECT_EQ(parse_signal("SYS"), 31);
  // This lookup returns a number without a range check; parse_signal refuses the same "-9" as
  // invalid.
  EXPECT_EQ(signal_from_name("-9"), -9);
  EXPECT_EQ(signal_from_name("CLD"), std::nullopt);
  EXPECT_EQ(signal_from_name("RTMIN"), std::nullopt);
}

TEST(Signals, RefusalsNameTheTextOrTheNumber) {
  // Text that yields no number is "unknown" and is echoed untouched, so " Bogus " keeps its
  // spaces. A number outside the range is "invalid" and printed as parsed: "SIG64" becomes 64.
  // 99999999999 does not fit an int and so counts as unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"SIG", "unknown signal: SIG"},
      {"", "unknown signal: "},
      {"-", "unknown signal: -"},
      {"+", "unknown signal: +"},
      {" Bogus ", "unknown signal:  Bogus "},
      {"99999999999", "unknown signal: 99999999999"},
      {"1x", "unknown signal: 1x"},
      {"0", "invalid signal number: 0"},
      {"32", "invalid signal number: 32"},
      {"-9", "invalid signal number: -9"},
      {"SIG64", "invalid signal number: 64"},
  };
  for (const auto& [text, message] : cases) {
    auto result = parse_signal(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), message);
  }
}

TEST(Signals, NoSignalReachesAGroupOrTheDaemon) {
  // To kill(), 0 means the caller's own group, and as a signed pid 0x80000000 turns negative,
  // which addresses a group too. The test's own pid stands for the daemon.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(::getpid()), 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(signallable(pid)) << pid;
    auto result = send_signal(pid, 0);
    ASSERT_FALSE(result) << pid;
    EXPECT_EQ(result.error().rfind("signal error: ", 0), 0u);
  }
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(0xFFFFFFFFu));  // -1 would address every process
  // Being alive and being signallable are separate questions: the own pid is alive yet refused
  // above.
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(Signals, ErrorCarriesTheErrnoNameAndText) {
  std::uint32_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  // The kernel hands out pids below pid_max, so pid_max + 1 cannot belong to a process.
  auto result = send_signal(pid_max + 1, SIGTERM);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "signal error: ESRCH: No such process");
}

TEST(Signals, AZombieCountsAsGone) {
  Child child = start(sh("exit 0"));  // a zombie from its exit until the wait below
  const int pidfd = child.pidfd();
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // Signal 0 still reaches it, but it has exited.
  EXPECT_EQ(::kill(static_cast<pid_t>(child.pid()), 0), 0);
  EXPECT_FALSE(pid_alive(child.pid()));
  EXPECT_EQ(child.wait(), (ExitStatus{false, 0}));
  EXPECT_FALSE(pid_alive(child.pid()));
}

TEST(Signals, SendSignalReachesALiveChild) {
  Command c = sh("read line");
  // The shell blocks on this pipe, whose other end the test holds, so it stays alive until the
  // signal comes.
  c.in = Stdio::pipe();
  Child child = start(c);
  EXPECT_TRUE(pid_alive(child.pid()));
  ASSERT_TRUE(send_signal(child.pid(), SIGUSR1));
  EXPECT_EQ(child.wait(), (ExitStatus{true, SIGUSR1}));
}

// Only the daemon's own processes count for a job: a live process at a number that is not its
// child (the test's parent here) is as gone as a child that has exited, and takes no signal.
TEST(Signals, OnlyTheDaemonsOwnUnreapedRunningChildIsOwned) {
  // With exec the shell becomes sleep itself, so the pid signalled later is the sleeping process.
  Child running = start(sh("exec sleep 30"));
  Child exited = start(sh("exit 0"));
  pollfd p{exited.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const auto parent = static_cast<std::uint32_t>(::getppid());
  ASSERT_TRUE(pid_alive(parent));
  const struct {
    std::uint32_t pid;
    bool owned;
  } cases[] = {{running.pid(), true}, {exited.pid(), false}, {parent, false}, {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(owned_alive(c.pid), c.owned) << c.pid;
    // Signal 0 delivers nothing and only checks, so the running child survives the loop for the
    // SIGKILL below.
    const auto sent = signal_owned(c.pid, 0);
    EXPECT_EQ(sent.has_value(), c.owned) << c.pid;
    if (!c.owned) {
      EXPECT_EQ(sent.error(), "signal error: ESRCH: No such process") << c.pid;
    }
  }
  ASSERT_TRUE(signal_owned(running.pid(), SIGKILL));
  EXPECT_EQ(running.wait(), (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(exited.wait(), (ExitStatus{false, 0}));
}

}  // namespace
}  // namespace zelk::os
