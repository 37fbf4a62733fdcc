#include "os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include "base/text.hpp"
#include "os/held.hpp"
#include "os/pidfd.hpp"

namespace zelk::os {

namespace {

// The limit the daemon was given, recorded before it raised its own.
struct rlimit g_original_nofile{};
bool g_have_original_nofile = false;
// The mask the daemon was started with, recorded before it narrowed its own.
mode_t g_original_umask = 0;
bool g_have_original_umask = false;

}  // namespace

void prepare_daemon_process() {
  if (!g_have_original_nofile && ::getrlimit(RLIMIT_NOFILE, &g_original_nofile) == 0) {
    g_have_original_nofile = true;
    struct rlimit raised = g_original_nofile;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  if (!g_have_original_umask) {
    g_original_umask = ::umask(0);
    g_have_original_umask = true;
    ::umask(g_original_umask | S_IWGRP | S_IWOTH);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

std::string SpawnError::text() const { return message.empty() ? os_error(code) : message; }

env::Vars overlay_env(env::Vars base, const env::Vars& over) {
  for (const auto& [name, value] : over) {
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& kv) { return kv.first == name; });
    if (it == base.end())
      base.emplace_back(name, value);
    else
      it->second = value;
  }
  return base;
}

const std::string* find_env(const env::Vars& vars, std::string_view name) {
  for (auto it = vars.rbegin(); it != vars.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

namespace {

// Everything the child needs, laid out before the clone. The child only reads it, except `error`.
struct Plan {
  std::vector<const char*> candidates;  // paths to try in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  int stdio[3] = {-1, -1, -1};
  bool new_session = false;
  int terminal = -1;
  bool set_nofile = false;
  struct rlimit nofile{};
  bool set_umask = false;
  mode_t umask = 0;
  int error = 0;        // written by the child when a step fails; the parent reads it after the clone
  int error_pipe = -1;  // where a child that does not share memory, or a held one, writes it instead
  int gate = -1;        // a held child's read end of its gate
  int cgroup = -1;      // cgroup.procs of the cgroup to join
};

// The thread sanitizer cannot follow a child that borrows the parent's memory: it takes the child's
// steps for the parent's and reports races that are not there. Its builds start an ordinary
// copy-on-write child, which reports a failed step through a pipe.
#if defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

// The exit status of a held child whose gate closed unopened.
constexpr int kUnstarted = 126;

// The kernel's own sigaction layout (handler, flags, restorer, mask) on the architectures with a
// restorer field, x86-64 and arm64 among them.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Raw system calls only: the child shares the parent's memory, and library wrappers (sanitizer
// interceptors above all) would change state that the parent owns.
#define ZELK_SYS(...) ::syscall(__VA_ARGS__)

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void child_fail(Plan& plan) {
  plan.error = errno;
  if (plan.error_pipe >= 0) ZELK_SYS(SYS_write, plan.error_pipe, &plan.error, sizeof plan.error);
  ZELK_SYS(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes the descriptors from `first` to `last`, one by one where the kernel lacks close_range.
__attribute__((no_sanitize("address", "thread", "undefined"))) void close_span(unsigned first, unsigned last,
                                                                               long limit) {
  if (first > last || ZELK_SYS(SYS_close_range, first, last, 0U) == 0) return;
  for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ZELK_SYS(SYS_close, fd);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
  Plan& plan = *static_cast<Plan*>(arg);

  // Default dispositions while every signal is still blocked, so no handler of the parent runs here.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ZELK_SYS(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));

  // "0" moves the writer itself.
  static const char self = '0';
  if (plan.cgroup >= 0 && ZELK_SYS(SYS_write, plan.cgroup, &self, 1) != 1) child_fail(plan);

  if (plan.new_session) {
    if (ZELK_SYS(SYS_setsid) < 0) child_fail(plan);
    if (plan.terminal >= 0 && ZELK_SYS(SYS_ioctl, plan.terminal, TIOCSCTTY, 0) < 0) child_fail(plan);
  } else if (ZELK_SYS(SYS_setpgid, 0, 0) < 0) {
    child_fail(plan);
  }

  // A source that already sits on another of the three places is moved out of the way first.
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = plan.stdio[i];
    if (source[i] < 3 && source[i] != i) {
      source[i] = static_cast<int>(ZELK_SYS(SYS_fcntl, source[i], F_DUPFD_CLOEXEC, 3));
      if (source[i] < 0) child_fail(plan);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const long r = source[i] == i ? ZELK_SYS(SYS_fcntl, i, F_SETFD, 0) : ZELK_SYS(SYS_dup3, source[i], i, 0);
    if (r < 0) child_fail(plan);
  }
  // Everything from 3 up closes but the error pipe and the gate, which close at the exec: a held
  // child keeps no descriptor of the daemon's, so the gate of a daemon that died reads as closed.
  // No library calls here, not even std::min: an unoptimised build would call instrumented code.
  long limit = plan.set_nofile ? static_cast<long>(plan.nofile.rlim_max) : 65536L;
  if (limit > (1L << 20)) limit = 1L << 20;
  unsigned keep[2] = {static_cast<unsigned>(plan.error_pipe), static_cast<unsigned>(plan.gate)};  // -1: none
  if (keep[0] > keep[1]) {
    const unsigned first = keep[1];
    keep[1] = keep[0];
    keep[0] = first;
  }
  unsigned from = 3;
  for (unsigned kept : keep) {
    if (kept == ~0U) break;
    close_span(from, kept - 1, limit);
    from = kept + 1;
  }
  close_span(from, ~0U, limit);

  if (plan.dir && ZELK_SYS(SYS_chdir, plan.dir) < 0) child_fail(plan);
  if (plan.set_nofile && ZELK_SYS(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.nofile, nullptr) < 0)
    child_fail(plan);
  if (plan.set_umask) ZELK_SYS(SYS_umask, plan.umask);  // never fails

  if (plan.gate >= 0) {
    // Held: the parent hears that the child is ready, and the program begins only once the parent
    // writes to the gate. End of file (the parent closed it, or died) ends the child unstarted.
    const int ready = 0;
    ZELK_SYS(SYS_write, plan.error_pipe, &ready, sizeof ready);
    char go = 0;
    if (ZELK_SYS(SYS_read, plan.gate, &go, 1) != 1) ZELK_SYS(SYS_exit_group, kUnstarted);
  }

  const std::uint64_t empty = 0;
  ZELK_SYS(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);

  // As a shell searches PATH: a refused candidate is remembered and the search goes on.
  int failure = ENOENT;
  bool refused = false;
  for (const char* path : plan.candidates) {
    ZELK_SYS(SYS_execve, path, plan.argv.data(), plan.envp.data());
    failure = errno;
    if (failure == EACCES) {
      refused = true;
    } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
               failure != ETIMEDOUT) {
      break;
    }
  }
  errno = refused && (failure == ENOENT || failure == ENOTDIR) ? EACCES : failure;
  child_fail(plan);
}

#undef ZELK_SYS

unexpected<SpawnError> refused(std::string message) {
  return unexpected(SpawnError{EINVAL, std::move(message)});
}

unexpected<SpawnError> os_failure() { return unexpected(SpawnError{errno, {}}); }

std::vector<std::string> search_paths(const std::string& program, const env::Vars& env) {
  if (program.find('/') != std::string::npos) return {program};
  const std::string* path = find_env(env, "PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> candidates;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

class StackMapping {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  StackMapping()
      : base_(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~StackMapping() {
    if (ok()) ::munmap(base_, kSize);
  }
  StackMapping(const StackMapping&) = delete;
  StackMapping& operator=(const StackMapping&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// The child's report on its pipe: 0 when a held child is ready, else the error number of the
// step that failed; nothing once the pipe has closed (the exec closed it, or the child is gone).
std::optional<int> read_report(int fd) {
  int value = 0;
  ssize_t n;
  while ((n = ::read(fd, &value, sizeof value)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof value)) return value;
  return std::nullopt;
}

// True while the child stands stopped (SIGSTOP and its kin), asked without consuming the report.
// Only return values are read: a child that shares the memory writes this thread's errno.
bool stopped(int pidfd) {
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0 && info.si_code == CLD_STOPPED;
}

// How often a wait on the report asks whether the child is stopped; a running child is never
// hurried, however slow its exec.
constexpr int kStopProbeMs = 10;

// What a wait on the report pipe heard: a report, the end of the pipe, or that the child was found
// stopped before its exec and was killed.
struct Heard {
  std::optional<int> report;
  bool killed = false;
};

// Waits for the child's next report, or for the pipe to close, as read_report does. A child stopped
// before its exec would hold this thread for as long as it stays stopped, and it runs nothing of
// the user's yet: it is killed. A killed child's pipe is read to its end, so it has exited (and left
// the memory it borrows) before this returns.
Heard await_report(int report, int pidfd) {
  pollfd entry{report, POLLIN, 0};
  while (::poll(&entry, 1, kStopProbeMs) <= 0)
    if (stopped(pidfd) && ::poll(&entry, 1, 0) == 0) {
      pidfd_send_signal(pidfd, SIGKILL);
      while (read_report(report)) {
      }
      return {std::nullopt, true};
    }
  return {read_report(report), false};
}

// What a spawn reports for a child that was found stopped before its program began.
unexpected<SpawnError> stopped_failure() {
  return unexpected(SpawnError{ECANCELED, "stopped before its program began; killed"});
}

// Every signal blocked on this thread while it lives. Across the clone no handler may run in the
// borrowed memory; while a held child shares it, the child's failed calls write this thread's
// errno, so nothing here may read errno that a signal's interruption set.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

// What the child reads until its exec. A held child reads it after the spawn has returned, so the
// Child keeps it until the child has left the memory it borrows: at the exec, or at its exit.
struct Image {
  std::vector<std::string> candidates;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  Plan plan;
  StackMapping stack;
};

struct Child::Held {
  Fd gate;    // the write end of the child's gate
  Fd report;  // closes once the child has exec'd or exited
  std::unique_ptr<Image> image;
  int pidfd;  // the Child's own, which outlives this

  ~Held() {
    gate.reset();
    // The closed gate ends the child unless it has exec'd already; the image is freed only once it
    // has left. One that stands stopped is killed rather than waited for, in every build.
    while (await_report(report.get(), pidfd).report) {
    }
  }
};

Child::Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
// The held part goes first: it still uses the pidfd.
Child::~Child() { held_.reset(); }
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  held_.reset();
  pid_ = other.pid_;
  pidfd_ = std::move(other.pidfd_);
  status_ = other.status_;
  held_ = std::move(other.held_);
  in = std::move(other.in);
  out = std::move(other.out);
  err = std::move(other.err);
  return *this;
}

Result<Child, SpawnError> spawn(const Command& command) {
  if (has_nul(command.program) || has_nul(command.argv0)) return refused("program holds a NUL byte");
  for (const auto& arg : command.args)
    if (has_nul(arg)) return refused("argument holds a NUL byte");
  if (has_nul(command.dir)) return refused("working folder holds a NUL byte");
  auto image = std::make_unique<Image>();
  image->env.reserve(command.env.size());
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value)) return refused("environment variable holds a NUL byte");
    if (name.empty() || name.find('=') != std::string::npos)
      return refused("environment variable name is empty or holds '='");
    image->env.push_back(name + "=" + value);
  }

  Plan& plan = image->plan;
  image->candidates = search_paths(command.program, command.env);
  for (const auto& c : image->candidates) plan.candidates.push_back(c.c_str());
  image->argv.reserve(command.args.size() + 1);
  image->argv.push_back(command.argv0.empty() ? command.program : command.argv0);
  image->argv.insert(image->argv.end(), command.args.begin(), command.args.end());
  for (auto& a : image->argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : image->env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  image->dir = command.dir;
  if (!image->dir.empty()) plan.dir = image->dir.c_str();
  plan.new_session = command.new_session;
  plan.terminal = command.terminal;
  plan.cgroup = command.cgroup;
  plan.set_nofile = g_have_original_nofile;
  plan.nofile = g_original_nofile;
  plan.set_umask = command.start_umask && g_have_original_umask;
  plan.umask = g_original_umask;
  // A hard limit lowered from outside since the start cannot be raised back: the child gets it.
  if (struct rlimit now{}; plan.set_nofile && ::getrlimit(RLIMIT_NOFILE, &now) == 0) {
    plan.nofile.rlim_max = std::min(plan.nofile.rlim_max, now.rlim_max);
    plan.nofile.rlim_cur = std::min(plan.nofile.rlim_cur, plan.nofile.rlim_max);
  }

  // The three descriptors: the child's ends stay here until the clone is over.
  Fd null_device;
  Fd child_ends[3];
  Fd parent_ends[3];
  const Stdio* stdio[3] = {&command.in, &command.out, &command.err};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::Null:
        if (!null_device) {
          null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_device) return os_failure();
        }
        plan.stdio[i] = null_device.get();
        break;
      case Stdio::Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return os_failure();
        // Standard input is written by the parent; the other two are read by it.
        const int child_side = i == 0 ? 0 : 1;
        child_ends[i].reset(ends[child_side]);
        parent_ends[i].reset(ends[1 - child_side]);
        plan.stdio[i] = child_ends[i].get();
        break;
      }
      case Stdio::Kind::Use:
        if (stdio[i]->fd < 0) return refused("standard descriptor is not open");
        plan.stdio[i] = stdio[i]->fd;
        break;
    }
  }

  if (!image->stack.ok()) return os_failure();

  // The child's ends of the report pipe and of the gate stay here until the clone is over.
  Fd report_read;
  Fd report_write;
  if (!kShareMemory || command.held) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return os_failure();
    report_read.reset(ends[0]);
    report_write.reset(ends[1]);
    plan.error_pipe = ends[1];
  }
  // The gate is a socket so that opening it after the child has gone fails instead of raising
  // SIGPIPE.
  Fd gate;
  Fd gate_child;
  if (command.held) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return os_failure();
    gate.reset(ends[0]);
    gate_child.reset(ends[1]);
    plan.gate = ends[1];
  }

  // The kernel hands out the lowest free number, so a descriptor of this spawn in the margin, or
  // its pidfd or the copy of it that the child's watch keeps that would be, proves that fewer than
  // the margin were free.
  if (command.leave_margin) {
    const int highest =
        std::max({command.cgroup, command.terminal, plan.stdio[0], plan.stdio[1], plan.stdio[2],
                  parent_ends[0].get(), parent_ends[1].get(), parent_ends[2].get(), report_read.get(),
                  report_write.get(), gate.get(), gate_child.get()});
    if (highest + 2 >= margin_start()) return unexpected(SpawnError{EMFILE, {}});
  }

  // A held child shares the memory without suspending this thread: it is not waited for until
  // its exec but only until it is ready, and from then on the plan is its to read alone.
  int pidfd = -1;
  const int share = command.held ? CLONE_VM : CLONE_VM | CLONE_VFORK;
  const int flags = (kShareMemory ? share : 0) | CLONE_PIDFD | SIGCHLD;
  pid_t pid = -1;
  int clone_errno = 0;
  Heard heard;
  {
    SignalsBlocked blocked;
    pid = ::clone(child_main, image->stack.top(), flags, &plan, &pidfd);
    clone_errno = errno;
    report_write.reset();
    gate_child.reset();
    // A held child reports 0 when ready; a plain one closes the pipe at its exec.
    if (pid >= 0 && report_read) heard = await_report(report_read.get(), pidfd);
  }
  if (pid < 0) return unexpected(SpawnError{clone_errno, {}});
  release_ended(static_cast<std::uint32_t>(pid));  // the number is this child's now

  Child child(pid, Fd(pidfd));
  int error = 0;
  if (command.held)
    error = !heard.report ? ESRCH : *heard.report;  // no report: the child died before it was ready
  else if (report_read)
    error = heard.report.value_or(0);
  else
    error = plan.error;
  if (heard.killed || error != 0) {
    (void)child.wait();
    return heard.killed ? stopped_failure() : unexpected(SpawnError{error, {}});
  }
  child.in = std::move(parent_ends[0]);
  child.out = std::move(parent_ends[1]);
  child.err = std::move(parent_ends[2]);
  if (command.held)
    child.held_.reset(
        new Child::Held{std::move(gate), std::move(report_read), std::move(image), child.pidfd()});
  return child;
}

Result<void, SpawnError> Child::open_gate() {
  if (!held_) return {};
  const auto held = std::move(held_);
  const char go = 1;
  bool sent = false;
  Heard heard;
  {
    SignalsBlocked blocked;
    sent = ::send(held->gate.get(), &go, 1, MSG_NOSIGNAL) == 1;
    // As a plain spawn waits for the exec: the pipe closes at the exec, or tells its error.
    if (sent) heard = await_report(held->report.get(), pidfd_.get());
  }
  if (!sent) return unexpected(SpawnError{ESRCH, {}});
  if (heard.killed || heard.report) {
    (void)wait();
    return heard.killed ? stopped_failure() : unexpected(SpawnError{*heard.report, {}});
  }
  return {};
}

void Child::close_gate() {
  if (held_) held_->gate.reset();
}

Result<std::optional<ExitStatus>, int> Child::wait_with(int options) {
  if (status_) return status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | options) ==
        0)
      break;
    if (errno != EINTR) return unexpected(errno);
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  const ExitStatus status{info.si_code != CLD_EXITED, info.si_status};
  if (options & WNOWAIT) return status;
  status_ = status;
  held_.reset();  // reaped: the child uses nothing of the parent's any more
  return status_;
}

Result<std::optional<ExitStatus>, int> Child::try_wait() { return wait_with(WNOHANG); }

Result<std::optional<ExitStatus>, int> Child::exited() { return wait_with(WNOHANG | WNOWAIT); }

Result<ExitStatus, int> Child::wait() {
  ZELK_TRY(status, wait_with(0));
  return *status;
}

Result<Captured, SpawnError> run_capture(Command command) {
  command.in = Stdio::null();
  command.out = Stdio::pipe();
  command.err = Stdio::null();
  ZELK_TRY(child, spawn(command));
  Captured captured;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.out.append(buffer, static_cast<std::size_t>(n));
  }
  child.out.reset();
  auto status = child.wait();
  if (!status) return unexpected(SpawnError{status.error(), {}});
  captured.status = *status;
  return captured;
}

}  // namespace zelk::os
