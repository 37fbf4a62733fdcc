// A process of the test's own placed on a given pid, through ns_last_pid: what a pid reuse looks
// like to a daemon that remembers the number.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelk::test {

// A `sleep` that ends with its owner.
struct Stranger {
  pid_t pid = -1;
  Stranger() = default;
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
    char sleep_name[] = "sleep";
    char seconds[] = "301";
    char* argv[] = {sleep_name, seconds, nullptr};
    for (int attempt = 0; attempt < 200 && pid != target; ++attempt) {
      end();
      (void)!::pwrite(next_pid, before.data(), before.size(), 0);
      // A spawn that shares the memory takes its pid at once; a fork would copy first.
      if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ::close(next_pid);
    return pid == target;
  }
};

}  // namespace zelk::test
