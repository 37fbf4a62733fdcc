// Starting children: the one function every caller shares. Everything is prepared in the parent;
// the child, which borrows the parent's memory until it execs (so a spawn costs the same however
// large the daemon grows), runs only system calls. It gets descriptors 0 to 2 and no others,
// default signal dispositions, an empty signal mask and the descriptor limit the daemon was given.
// A held child waits before its exec until the parent opens its gate, and ends unstarted when the
// gate closes first, be it closed on purpose or with the parent's death. A child that someone stops
// before its program begins is killed, so that it never holds up the thread that waits for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "os/fd.hpp"

namespace zelk::os {

// Records the descriptor limit and the file-creation mask the daemon was started with, raises its
// own soft limit to the hard one, takes the group's and others' write out of its own mask (so that
// nothing the daemon or its git makes for itself lets another user write, whatever the mask it was
// given) and ignores SIGPIPE. Call at start-up, before any other thread exists; later calls keep
// what the first one recorded.
void prepare_daemon_process();

// What one of the child's descriptors 0 to 2 is: the null device, a new pipe whose other end the
// parent gets, or a descriptor the caller owns and keeps (a terminal's subordinate side).
struct Stdio {
  enum class Kind : std::uint8_t { Null, Pipe, Use };
  Kind kind = Kind::Null;
  int fd = -1;

  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio use(int fd) { return {Kind::Use, fd}; }
};

struct Command {
  // A path, or a name without "/" that is looked up on PATH of `env`.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // What the child sees as its own name; empty: `program`.
  std::string argv0;
  // The child's whole environment.
  env::Vars env;
  // The working folder; empty: the daemon's own.
  std::string dir;
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // The child leads a new process group, or with `new_session` a new session; `terminal`, when
  // set, becomes that session's controlling terminal.
  bool new_session = false;
  int terminal = -1;
  // The child holds before its exec until Child::open_gate, with every signal blocked.
  bool held = false;
  // The child gets the file-creation mask that the daemon was started with, as a job does, rather
  // than the daemon's own.
  bool start_umask = false;
  // `cgroup.procs` of the cgroup that the child joins before any other step, so that nothing it
  // ever starts runs outside it; -1: it stays in the daemon's. The caller keeps the descriptor.
  int cgroup = -1;
  // The spawn fails with EMFILE, and gives back what it took, rather than take a descriptor of the
  // daemon's margin (`margin_start`), so that work which grows with its callers (the jobs) leaves
  // the daemon's own calls some to answer with.
  bool leave_margin = false;
};

struct SpawnError {
  int code = 0;         // the error number; EINVAL for a refused command
  std::string message;  // set where the system's own text does not say it

  // `message`, else the system's text for `code`.
  std::string text() const;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit status (0 to 255), or the signal that ended the process
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. The pidfd turns readable when the child exits, for the caller's event loop.
// Dropping a Child neither kills nor reaps it: whoever starts a child waits for it.
class Child {
 public:
  Child(pid_t pid, Fd pidfd);
  ~Child();  // a held child's gate closes
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes that the command asked for.
  Fd in;   // write end of the child's standard input
  Fd out;  // read end of its standard output
  Fd err;  // read end of its standard error

  // Reaps the child if it has exited; nullopt while it runs. The error is an error number.
  Result<std::optional<ExitStatus>, int> try_wait();
  // The same without reaping: until it is reaped an exited child keeps its pid, and so the id of
  // the group and session that it leads.
  Result<std::optional<ExitStatus>, int> exited();
  // Blocks until the child exits and reaps it.
  Result<ExitStatus, int> wait();

  // Lets a held child exec, and waits for the exec as a spawn does. A failed exec reports its
  // error number, and the child is reaped; ESRCH when the child is found gone before its gate opened.
  // A child found stopped before its exec is killed and reaped, and the opening fails.
  // Nothing to do for a child that was not held.
  Result<void, SpawnError> open_gate();
  // Ends a held child before its program begins: it exits with status 126.
  void close_gate();

 private:
  friend Result<Child, SpawnError> spawn(const Command& command);
  struct Held;
  Result<std::optional<ExitStatus>, int> wait_with(int options);

  pid_t pid_;
  Fd pidfd_;
  std::optional<ExitStatus> status_;
  std::unique_ptr<Held> held_;
};

// Starts the command. A failed exec, folder change or set-up step reports its error number; text
// with a NUL byte, or a variable name that is empty or holds "=", is refused before anything starts.
Result<Child, SpawnError> spawn(const Command& command);

// `base` with each pair of `over` applied in order: a pair replaces the value of the same name in
// place, or is appended.
env::Vars overlay_env(env::Vars base, const env::Vars& over);

// The value of a variable of an environment list, the last one when a name repeats.
const std::string* find_env(const env::Vars& vars, std::string_view name);

struct Captured {
  ExitStatus status;
  std::string out;
};

// Runs the command to its end with standard output captured and standard input and error on the
// null device. Blocks.
Result<Captured, SpawnError> run_capture(Command command);

}  // namespace zelk::os
