// A process of the test's own placed on a given pid, through ns_last_pid: what a pid reuse looks
// like to a daemon that remembers the number.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelk::test {

// A `sleep` that ends with its owner, run as `uid` when one is given (through setpriv, which keeps
// the pid it was spawned on).
struct Stranger {
  pid_t pid = -1;
  std::string uid;
  Stranger() = default;
  explicit Stranger(uid_t user) : uid(std::to_string(user)) {}
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  ~Stranger() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // Starts the stranger on `target`, a pid that is free now. Other programs of the machine may take
  // the pid first: a stranger that missed it is ended and the next one tried, 200 times. True when
  // it has the pid; needs a writable /proc/sys/kernel/ns_last_pid.
  bool take(pid_t target) {
    const int next_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string before = std::to_string(target - 1);
    std::string setpriv = "setpriv", reuid = "--reuid=" + uid, regid = "--regid=" + uid,
                groups = "--clear-groups";
    char sleep_name[] = "sleep";
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "301";
    char* as_user[] = {setpriv.data(), reuid.data(), regid.data(), groups.data(),
                       sleep_path,     seconds,      nullptr};
    char* as_is[] = {sleep_name, seconds, nullptr};
    const char* program = uid.empty() ? "/bin/sleep" : "/usr/bin/setpriv";
    char** argv = uid.empty() ? as_is : as_user;
    for (int attempt = 0; attempt < 200 && pid != target; ++attempt) {
      end();
      (void)!::pwrite(next_pid, before.data(), before.size(), 0);
      // A spawn that shares the memory takes its pid at once; a fork would copy first.
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ::close(next_pid);
    return pid == target;
  }
};

}  // namespace zelk::test
