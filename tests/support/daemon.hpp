// A real daemon for end-to-end tests: the built binary in a temporary home with a socket folder of
// its own, driven over its socket with curl. The destructor stops it and removes the home.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/node.hpp"
#include "json/writer.hpp"

namespace zelk::test {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 15s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The whole of a file under /proc, or less when the process ends meanwhile; never throws.
inline std::string read_proc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The pids of the processes whose command line holds `marker`, this process excepted.
inline std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pid != ::getpid() && read_proc("/proc/" + name + "/cmdline").find(marker) != std::string::npos)
      pids.push_back(pid);
  }
  return pids;
}

class Daemon {
 public:
  // Starts the daemon with `args` after the socket option, and waits until its socket answers.
  explicit Daemon(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    char tmpl[] = "/tmp/zelk-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = tmpl;
    socket_ = home_ + "/sockets/zelk_proc/rpc.sock";
    log_ = home_ + "/daemon.log";
    start(std::move(args), std::move(env));
  }

  // Whatever a failed test left running carries the home folder in its command line.
  ~Daemon() {
    stop(SIGKILL);
    for (pid_t pid : processes_with(home_)) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(home_);
  }

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& home() const { return home_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

  // The daemon's standard output and error so far.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Sends the signal and waits for the exit; gives the exit status, or -1 when it had already gone.
  int stop(int signal = SIGTERM, std::chrono::milliseconds deadline = 40s) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, signal);
    return wait(deadline);
  }

  // Starts the daemon again on the same home once it has stopped.
  void restart(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    if (pid_ > 0) throw std::runtime_error("daemon still running");
    start(std::move(args), std::move(env));
  }

  // Waits for the daemon to exit by itself.
  int wait(std::chrono::milliseconds deadline = 40s) {
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  // Runs curl against the socket with `args`; the output ends with a line holding the HTTP status.
  std::string curl(const std::string& args) const {
    return run_command("curl -sS --max-time 30 --unix-socket '" + socket_ + "' -w '\\n%{http_code}' " + args +
                       " 2>&1");
  }

  // Calls a method and gives the whole reply, or null when the reply is not JSON.
  Json call(const std::string& method, const Json& params = Json::object()) const {
    static std::uint64_t id = 0;
    Json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}};
    std::ofstream(home_ + "/request.json", std::ios::binary) << json::dump(request);
    auto out = curl("-H 'Content-Type: application/json' --data-binary @'" + home_ +
                    "/request.json' http://zelk/rpc");
    const auto nl = out.rfind('\n');
    auto reply = json::parse_value(out.substr(0, nl));
    return reply ? *reply : Json(nullptr);
  }

  // The result of a call; fails the test on an error reply.
  Json result(const std::string& method, const Json& params = Json::object()) const {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << json::dump(reply);
    return reply.contains("result") ? reply["result"] : Json(nullptr);
  }

 private:
  void start(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv{ZELK_BINARY, "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars{"HOME=" + home_, "ZELK_SOCKET_DIR=" + home_ + "/sockets", "NO_COLOR=1",
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
    vars.insert(vars.end(), env.begin(), env.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : vars) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      FILE* out = std::fopen(log_.c_str(), "w");
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    const bool up = eventually([&] {
      return std::filesystem::exists(socket_) &&
             curl("http://zelk/health").find("\"ok\"") != std::string::npos;
    });
    if (!up) ADD_FAILURE() << "daemon did not answer on its socket:\n" << log();
  }

  std::string home_, socket_, log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace zelk::test
