// A real daemon for end-to-end tests: the built binary in a temporary home with a socket folder of
// its own, driven over its socket with curl. Every process it starts inherits its HOME, which no
// other test shares, so its jobs are found by that variable. The destructor kills the daemon and
// whatever its jobs left running, and removes the home.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The whole content of a file; "" when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// The processes whose environment holds `entry` ("NAME=value") exactly; zombies have none left.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_proc("/proc/" + name + "/environ");
    for (std::size_t at = 0; at < environ.size();) {
      const auto end_of = environ.find('\0', at);
      const auto var =
          std::string_view(environ).substr(at, end_of == std::string::npos ? std::string::npos : end_of - at);
      if (var == entry) {
        found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
        break;
      }
      if (end_of == std::string::npos) break;
      at = end_of + 1;
    }
  }
  return found;
}

class Daemon {
 public:
  // Starts the daemon with `args` after the socket option, and waits until its socket answers.
  // `env` entries come after HOME, the socket folder and a PATH that begins with "$HOME/bin".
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
    // What the jobs left behind carries this daemon's HOME and no other process does.
    const auto leftovers = [&] { return processes_with_env("HOME=" + home_); };
    for (pid_t pid : leftovers()) ::kill(pid, SIGKILL);
    if (!eventually([&] { return leftovers().empty(); }, 5s)) ADD_FAILURE() << "job processes survived";
    remove_cgroups();
    std::filesystem::remove_all(home_);
  }

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& home() const { return home_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

  // A text no other job of any test carries, for a job's variable ZELK_E2E_MARK.
  std::string mark(const std::string& name) const {
    return std::filesystem::path(home_).filename().string() + "-" + name;
  }
  // The live processes of the job whose variable ZELK_E2E_MARK is `mark(name)`.
  std::vector<pid_t> processes(const std::string& name) const {
    return processes_with_env("ZELK_E2E_MARK=" + mark(name));
  }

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

  // The descriptor limit, soft and hard, that the daemon is started with from now on.
  void limit_descriptors(rlim_t limit) { descriptor_limit_ = limit; }

  // Runs the daemon as another user from the next start on: the home becomes that user's.
  void run_as(uid_t uid, gid_t gid) {
    user_ = {uid, gid};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      (void)::lchown(entry.path().c_str(), uid, gid);
    (void)::chown(home_.c_str(), uid, gid);
  }

  // Starts the daemon again on the same home once it has stopped.
  void restart(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    if (pid_ > 0) throw std::runtime_error("daemon still running");
    note_cgroups();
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

  // Creates a job from `params` of job.create; gives its id, 0 on an error reply.
  std::uint32_t create_job(const Json& params) const {
    auto created = result("job.create", params);
    return created.is_object() ? created["id"].get<std::uint32_t>() : 0;
  }

  // Waits until the job's phase is one of `phases` and gives the job, or null at the deadline.
  Json wait_job(std::uint32_t id,
                const std::vector<std::string>& phases = {"succeeded", "failed", "cancelled"},
                std::chrono::milliseconds deadline = 30s) const {
    Json job;
    const bool reached = eventually(
        [&] {
          job = result("job.get", {{"id", id}});
          return job.is_object() && job["phase"].is_string() &&
                 std::find(phases.begin(), phases.end(), job["phase"].get<std::string>()) != phases.end();
        },
        deadline);
    if (!reached) ADD_FAILURE() << "job " << id << " never reached the phase: " << json::dump(job);
    return reached ? job : Json(nullptr);
  }

  // The job's logged output as "stdout: text" or "stderr: text", newest first by the second.
  std::vector<std::string> job_lines(std::uint32_t id) const {
    std::vector<std::string> lines;
    auto logs = result("job.logs", {{"id", id}, {"lines", 2000}});
    if (!logs.contains("value")) return lines;
    for (const auto& line : logs["value"])
      lines.push_back(line["stream"].get<std::string>() + ": " + line["line"].get<std::string>());
    return lines;
  }

  // Waits until the job has logged `count` lines and gives them.
  std::vector<std::string> wait_lines(std::uint32_t id, std::size_t count) const {
    std::vector<std::string> lines;
    eventually([&] { return (lines = job_lines(id)).size() >= count; });
    return lines;
  }

 private:
  void start(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv{ZELK_BINARY, "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars{"HOME=" + home_, "ZELK_SOCKET_DIR=" + home_ + "/sockets", "NO_COLOR=1",
                                  "PATH=" + home_ + "/bin:/usr/local/bin:/usr/bin:/bin"};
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
      if (descriptor_limit_) {
        const rlimit limit{*descriptor_limit_, *descriptor_limit_};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (user_ &&
          (::setgroups(0, nullptr) != 0 || ::setgid(user_->second) != 0 || ::setuid(user_->first) != 0))
        ::_exit(126);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    const bool up = eventually([&] {
      return std::filesystem::exists(socket_) &&
             curl("http://zelk/health").find("\"ok\"") != std::string::npos;
    });
    if (!up) ADD_FAILURE() << "daemon did not answer on its socket:\n" << log();
  }

  // The cgroups that the daemon made for its jobs, named in its log: remembered before a restart
  // starts the log anew, and removed at the end, once empty.
  void note_cgroups() {
    const std::string log = this->log();
    const std::string key = "job processes held by cgroup cgroup=";
    for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const auto begin = at + key.size();
      cgroups_.push_back(log.substr(begin, log.find_first_of(" \n", begin) - begin));
    }
  }
  void remove_cgroups() {
    note_cgroups();
    for (const std::string& folder : cgroups_) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) ::rmdir(it->path().c_str());
      ::rmdir(folder.c_str());
    }
  }

  std::string home_, socket_, log_;
  std::vector<std::string> cgroups_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::optional<rlim_t> descriptor_limit_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

// A job.create or action.set specification whose processes carry the daemon's mark for `name` in
// ZELK_E2E_MARK; `extra` members replace the defaults.
inline Json action(const Daemon& daemon, const std::string& name, const std::string& script,
                   const Json& extra = Json::object()) {
  Json spec = {{"name", name}, {"script", script}, {"env", {{"ZELK_E2E_MARK", daemon.mark(name)}}}};
  spec.update(extra);
  return spec;
}

}  // namespace zelk::test
