/*
 * Runs shells on a real pseudo-terminal and reads their output from its master end. Each test
 * opens a pty, adjusts a command and passes both to spawn_on_pty; the successful cases then read
 * until a marker text appears and wait for the exit status. The TempDir comes first because it
 * sets HOME, which the commands copy when they call env::all().
 */
#include "os/pty.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include "base/text.hpp"
#include "helpers.hpp"

namespace zelk::os {
namespace {

using namespace testing;

Command shell(std::string script) {
  Command c;
  // A bare name, so it has to be found through PATH, unlike the helper sh(), which uses a full
  // path.
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.env = env::all();
  return c;
}

TEST(Pty, ChildLeadsASessionOnTheTerminalAndSeesItsSize) {
  TempDir home;
  auto pty = open_pty({});
  ASSERT_TRUE(pty);
  // The read holds the shell alive after its first output, which gives the test time to inspect
  // the session and resize the terminal.
  Command c = shell(
      "stty size; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo tty-ok; ls /proc/$$/fd | tr '\\n' ' '; "
      "echo; read x; stty size");
  c.env = overlay_env(c.env, {{"ZELK_X", "1"}});
  c.dir = "/";
  auto child = spawn_on_pty(c, *pty);
  ASSERT_TRUE(child) << child.error().text();
  std::string out;
  // The terminal turns "\n" into "\r\n", and tr leaves a space after the last number. This is the
  // last line before the read, so the size and tty-ok are in out by now.
  ASSERT_TRUE(read_until(pty->master.get(), out, "0 1 2 \r\n")) << out;
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
  const auto pid = static_cast<pid_t>(child->pid());
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::tcgetsid(pty->master.get()), pid);  // the terminal's session is the child's

  // The resize must precede the newline, which releases the read; otherwise the second stty could
  // still print the old size.
  ASSERT_TRUE(resize_pty(pty->master.get(), {30, 100}));
  ASSERT_EQ(::write(pty->master.get(), "\n", 1), 1);
  ASSERT_TRUE(read_until(pty->master.get(), out, "30 100")) << out;
  EXPECT_EQ(child->wait(), (ExitStatus{false, 0}));
}

TEST(Pty, WithoutAFolderTheChildRunsAtHomeAndGetsAShell) {
  TempDir home;
  auto pty = open_pty({});
  ASSERT_TRUE(pty);
  Command c = shell("echo \"[$(pwd)|${SHELL:+set}]\"");
  c.env = env::all();
  // Removes any inherited SHELL, so "set" in the output can only come from the spawn itself.
  std::erase_if(c.env, [](const auto& kv) { return kv.first == "SHELL"; });
  auto child = spawn_on_pty(c, *pty);
  ASSERT_TRUE(child) << child.error().text();
  std::string out;
  EXPECT_TRUE(read_until(pty->master.get(), out, "[" + home.path.string() + "|set]")) << out;
  EXPECT_EQ(child->wait(), (ExitStatus{false, 0}));
}

TEST(Pty, SpawnFailuresCarryTheSystemsText) {
  TempDir home;
  auto pty = open_pty({});
  ASSERT_TRUE(pty);
  Command missing_dir = shell("true");
  // A folder that cannot be entered yields the bare system text; a program that cannot be found
  // yields a sentence with its name.
  missing_dir.dir = (home.path / "missing").string();
  auto a = spawn_on_pty(missing_dir, *pty);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), os_error(ENOENT));

  Command unknown = shell("true");
  unknown.program = "zelk-no-such-program";
  auto b = spawn_on_pty(unknown, *pty);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "Unable to spawn zelk-no-such-program because it doesn't exist on the filesystem and was not "
            "found in PATH");

  Command absolute = shell("true");
  // A path with slashes is not searched for in PATH, so its message differs from the one above and
  // ends with the system's text.
  absolute.program = "/nonexistent/zelk";
  auto d = spawn_on_pty(absolute, *pty);
  ASSERT_FALSE(d);
  EXPECT_EQ(
      d.error().text(),
      "Unable to spawn /nonexistent/zelk because it doesn't exist on the filesystem or is not executable (" +
          os_error(ENOENT) + ")");
}

}  // namespace
}  // namespace zelk::os
