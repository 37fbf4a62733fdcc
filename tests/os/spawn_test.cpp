#include "os/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "helpers.hpp"

namespace zelk::os {
namespace {

using namespace testing;

std::string run(Command command) {
  Child child = start(command);
  std::string out = read_all(child.out.get());
  EXPECT_EQ(child.wait(), (ExitStatus{false, 0})) << out;
  return out;
}

TEST(Spawn, ChildGetsOnlyDescriptorsZeroToTwo) {
  // Descriptors the daemon leaks without close-on-exec must not reach the child either.
  const int leaked = ::open("/dev/null", O_RDONLY);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // ls is a process of its own, so its own directory descriptor is not in the shell's list.
  EXPECT_EQ(run(sh("ls /proc/$$/fd")), "0\n1\n2\n");
  ::close(leaked);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAnEmptyMaskAndItsOwnGroup) {
  ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  Command c = sh("exec cat /proc/self/status");
  const std::string status = run(c);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;

  Command waits = sh("read line");
  waits.in = Stdio::pipe();
  Child child = start(waits);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), static_cast<pid_t>(child.pid()));
  EXPECT_EQ(::getsid(static_cast<pid_t>(child.pid())), ::getsid(0));
  child.in.reset();
  (void)child.wait();
}

TEST(Spawn, ChildStartsWithTheDescriptorLimitTheDaemonWasGiven) {
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to tell the two apart";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  prepare_daemon_process();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(run(sh("ulimit -n")), "1024\n");
}

// With every descriptor below the margin taken, a start that must leave the margin fails as the
// kernel would and gives back what it took; one that need not still starts.
TEST(Spawn, AStartThatLeavesTheMarginFailsRatherThanTakeIt) {
  const FilledToTheMargin full;
  const std::size_t before = open_descriptors();
  Command margin = sh("exit 0");
  margin.leave_margin = true;
  const auto refused = spawn(margin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EMFILE);
  EXPECT_EQ(open_descriptors(), before);
  Child child = start(sh("exit 0"));
  EXPECT_EQ(child.wait(), (ExitStatus{false, 0}));
}

TEST(Spawn, EnvironmentFolderAndSearchPathAreTheChildsOwn) {
  TempDir dir;
  const auto script = dir.path / "zelk-spawn-marker";
  std::ofstream(script) << "#!/bin/sh\necho \"$ZELK_MARK|$(pwd)|$0\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Command c;
  c.program = "zelk-spawn-marker";  // found only on the child's PATH
  c.env =
      overlay_env({{"PATH", "/nowhere"}, {"ZELK_MARK", "old"}}, {{"ZELK_MARK", "m1"}, {"PATH", dir.path}});
  c.dir = "/";
  EXPECT_EQ(run(c), "m1|/|" + script.string() + "\n");

  EXPECT_EQ(overlay_env({{"A", "1"}, {"B", "2"}}, {{"C", "3"}, {"A", "4"}}),
            (env::Vars{{"A", "4"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Spawn, FailedExecAndFolderReportTheirErrorNumber) {
  TempDir dir;
  const auto plain = dir.path / "not-executable";
  std::ofstream(plain) << "echo no\n";
  const std::pair<Command, int> cases[] = {
      {[] {
         Command c;
         c.program = "/nonexistent/zelk-prog";
         return c;
       }(),
       ENOENT},
      {[] {
         Command c;
         c.program = "zelk-no-such-program-anywhere";
         c.env = env::all();
         return c;
       }(),
       ENOENT},
      {[&] {
         Command c;
         c.program = plain.string();
         return c;
       }(),
       EACCES},
      {[] {
         Command c = sh("true");
         c.dir = "/nonexistent/zelk-dir";
         return c;
       }(),
       ENOENT},
  };
  for (const auto& [command, code] : cases) {
    auto child = spawn(command);
    ASSERT_FALSE(child) << command.program;
    EXPECT_EQ(child.error().code, code) << command.program;
    EXPECT_EQ(child.error().text(), os_error(code));
  }
}

TEST(Spawn, TextWithANulByteIsRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  Command script = sh("echo a\0b"s);
  Command dir = sh("true");
  dir.dir = "/tmp\0x"s;
  Command value = sh("true");
  value.env = {{"ZELK_V", "a\0b"s}};
  Command name = sh("true");
  name.env = {{"A=B", "c"}};
  for (const Command* c : {&script, &dir, &value, &name}) {
    auto child = spawn(*c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EINVAL);
    EXPECT_FALSE(child.error().message.empty());
  }
}

TEST(Spawn, ExitStatusAndSignalAreReported) {
  Child exits = start(sh("exit 7"));
  EXPECT_EQ(exits.wait(), (ExitStatus{false, 7}));
  Child killed = start(sh("kill -TERM $$"));
  EXPECT_EQ(killed.wait(), (ExitStatus{true, SIGTERM}));

  Command c = sh("read line; echo \"got $line\"");
  c.in = Stdio::pipe();
  Child reader = start(c);
  EXPECT_EQ(*reader.try_wait(), std::nullopt);
  ASSERT_EQ(::write(reader.in.get(), "x\n", 2), 2);
  EXPECT_EQ(read_all(reader.out.get()), "got x\n");
  pollfd p{reader.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the pidfd turns readable at the exit
  EXPECT_EQ(*reader.try_wait(), (ExitStatus{false, 0}));
}

Command held(Command c) {
  c.held = true;
  return c;
}

TEST(Spawn, HeldChildRunsOnlyOnceItsGateOpens) {
  TempDir dir;
  const auto marker = dir.path / "ran";
  // Held: nothing of the program has run; then it runs with descriptors 0 to 2 alone, the gate and
  // the report pipe closed at its exec.
  Child opened = start(held(sh("touch '" + marker.string() + "'; ls /proc/$$/fd")));
  EXPECT_EQ(*opened.try_wait(), std::nullopt);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(opened.open_gate());
  EXPECT_EQ(read_all(opened.out.get()), "0\n1\n2\n");
  EXPECT_EQ(opened.wait(), (ExitStatus{false, 0}));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Closed unopened: the child ends without running anything.
  std::filesystem::remove(marker);
  Child closed = start(held(sh("touch '" + marker.string() + "'")));
  closed.close_gate();
  EXPECT_EQ(closed.wait(), (ExitStatus{false, 126}));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A failed exec is reported by the opening; a folder that cannot be entered by the spawn itself.
  Command missing;
  missing.program = "/nonexistent/zelk-prog";
  Child absent = start(held(missing));
  auto failed = absent.open_gate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  Command no_dir = held(sh("true"));
  no_dir.dir = "/nonexistent/zelk-dir";
  auto refused = spawn(no_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOENT);

  // Killed while held: opening its gate raises no SIGPIPE in the parent.
  Child killed = start(held(sh("true")));
  ASSERT_EQ(::kill(static_cast<pid_t>(killed.pid()), SIGKILL), 0);
  pollfd p{killed.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_FALSE(killed.open_gate());
  EXPECT_EQ(killed.wait(), (ExitStatus{true, SIGKILL}));
}

// Someone stops a held child before its exec: it is killed, and neither the opening of its gate nor
// dropping it waits on it.
TEST(Spawn, StoppedHeldChildIsKilledNotWaitedFor) {
  TempDir dir;
  const auto marker = dir.path / "ran";
  const Command touch = held(sh("touch '" + marker.string() + "'"));
  const auto stop = [](const Child& child) {
    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGSTOP), 0);
    siginfo_t info{};
    const auto deadline = Clock::now() + 10s;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info,
                    WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
  };

  Fd watch;
  {
    Child dropped = start(touch);
    stop(dropped);
    watch.reset(::fcntl(dropped.pidfd(), F_DUPFD_CLOEXEC, 3));
  }
  pollfd p{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  siginfo_t info{};
  ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);

  Child opened = start(touch);
  stop(opened);
  auto failed = opened.open_gate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ECANCELED);
  EXPECT_EQ(opened.try_wait(), (ExitStatus{true, SIGKILL}));
  // Reaped by the opening: nothing is left to wait for.
  EXPECT_EQ(
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(opened.pidfd()), &info, WEXITED | WNOHANG),
      -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Spawn, HeldChildEndsUnstartedWhenItsParentDies) {
  TempDir dir;
  const auto marker = dir.path / "ran";
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A parent of its own that dies, by SIGKILL, with its child still held.
    auto child = spawn(held(sh("touch '" + marker.string() + "'")));
    const pid_t pid = child ? static_cast<pid_t>(child->pid()) : 0;
    (void)!::write(pids[1], &pid, sizeof pid);
    ::raise(SIGKILL);
  }
  ::close(pids[1]);
  pid_t pid = 0;
  ASSERT_EQ(::read(pids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(pids[0]);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  // The orphan belongs to another reaper now: it has ended once it is gone or a zombie.
  const auto ended = [&] {
    std::stringstream stat;
    stat << std::ifstream("/proc/" + std::to_string(pid) + "/stat").rdbuf();
    const std::string text = stat.str();
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
  };
  const auto deadline = Clock::now() + 10s;
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Spawn, CaptureKeepsStandardOutputOnly) {
  auto captured = run_capture(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, "out\n");
  EXPECT_EQ(captured->status, (ExitStatus{false, 3}));
}

}  // namespace
}  // namespace zelk::os
