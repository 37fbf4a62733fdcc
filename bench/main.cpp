// The benchmark driver: starts the release daemon in temporary homes, drives it over its socket
// and prints the table of goals with what it measured. Every process it starts carries the home's
// name, and every home is removed at the end.
//
// zelk_bench BINARY [ROW-GROUP...]   groups: start services flood store churn stop answers history
// output (default: all)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "client.hpp"
#include "db/db.hpp"
#include "executor/outcome.hpp"
#include "json/writer.hpp"
#include "logs/record.hpp"

namespace zelk::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: {1, 2, 3, 10} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks a measured value without interpolating: with 200 values and p = 0.99 the index is 198, the
// second longest. With 50 values it is 49, the longest, so p99 and maximum agree on short lists.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Surplus arguments are ignored by snprintf, so a format may use one, two or three numbers. They
// are doubles, so the conversions must be of the %f kind; %.0f prints counts. Text past 199
// characters is cut.
std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char out[200];
  std::snprintf(out, sizeof out, format, a, b, c);
  return out;
}

// Tests `done` before looking at the clock, so a condition that already holds costs no sleep. The
// 2 ms pause is also the resolution of the times measured through it. The deadline is checked
// between calls and does not interrupt a `done` that blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives an empty string when the file cannot be opened. The /proc readers below rely on this: a
// process that has vanished reads as empty text, which they turn into 0 or false. Reading to the
// end of the stream also suits /proc files, whose reported size is 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field of /proc/PID/status in kB (or a plain count), 0 when absent.
double status_field(pid_t pid, const std::string& name) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/status");
  // The newline and colon around the name keep a field from matching inside another one. The
  // offset skips both and the name, and atof passes the blanks and stops at the unit: "\nVmRSS:\t
  // 2048 kB" gives 2048.
  const auto at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + name.size() + 2);
}

double mib(double kib) { return kib / 1024; }

// CPU time of every thread of the process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  // The first number in schedstat is the time spent on the CPU in nanoseconds, and atof stops at
  // the space after it. If the process is gone, `ec` is set and the loop does not run.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ns += std::atof(read_file(it->path().string() + "/schedstat").c_str());
  return ns / 1e6;
}

// The open descriptors of a process, leaving out those under /proc: the system monitor keeps one
// for every process of the machine, so their number follows other programs.
std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // closed meanwhile
    // Sockets and pipes read as names such as socket:[123], not as paths, and so are counted. The
    // error_code keeps a descriptor that closes during the walk from throwing.
    if (!std::filesystem::read_symlink(it->path(), gone).string().starts_with("/proc/")) ++n;
  }
  return n;
}

// Alive and still the process that carries `marker` in its command line.
bool alive_with(pid_t pid, const std::string& marker) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may contain a ')' itself, so the last one is the
  // reliable mark; the state letter follows two characters on. A zombie (Z) keeps its /proc entry
  // until it is reaped, but counts as gone here. The marker test guards against a pid that now
  // belongs to another program.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").find(marker) != std::string::npos;
}

// One line of the final table. `goal` is only text: the caller computes `holds` from its own
// numbers, so a changed bound must be changed in both places.
struct Row {
  std::string work, goal, measured;
  bool holds = false;
};
// Filled by row() as the groups run and printed by main() after the last one.
std::vector<Row> table;

// Prints at once and flushes, so progress shows even through a pipe. The printing comes first
// because the strings are moved into the table afterwards.
void row(std::string work, std::string goal, std::string measured, bool holds) {
  std::printf("  %-58s %s\n", work.c_str(), measured.c_str());
  std::fflush(stdout);
  table.push_back({std::move(work), std::move(goal), std::move(measured), holds});
}

// A temporary home, its daemon and whatever the daemon reported starting; all gone at the end.
class Home {
 public:
  // mkdtemp writes the chosen name into the array it is given, hence a writable local. The marker
  // is the last part of that path. It reaches the daemon's command line through the --socket path,
  // and the other processes through the scripts that the benchmarks write, which is how
  // alive_with() and strays() recognise both.
  explicit Home(std::string binary) : binary_(std::move(binary)) {
    char tmpl[] = "/tmp/zelk-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    marker_ = std::filesystem::path(dir_).filename().string();
    socket_ = dir_ + "/sockets/zelk_proc/rpc.sock";
  }
  // The order matters: once the daemon is dead it can start nothing more, so the search for strays
  // comes after it and the kills after that. Processes that do not carry the marker are left
  // alone, even if their pid is in the set.
  ~Home() {
    kill_daemon();
    // The daemon is gone, so a process still carrying this home's marker is one it started and
    // never reported.
    strays();
    for (pid_t pid : reported_)
      if (alive_with(pid, marker_)) ::kill(pid, SIGKILL);
    // SIGKILL takes effect a little later, so the directory is removed only after the processes
    // have gone or 5 s have passed.
    wait_until(
        [&] {
          return std::none_of(reported_.begin(), reported_.end(),
                              [&](pid_t p) { return alive_with(p, marker_); });
        },
        5s);
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& marker() const { return marker_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::string db_path() const { return dir_ + "/zelk/var/zelk_proc.db"; }

  // Starts the daemon and gives the milliseconds until /health answered. A soft descriptor limit,
  // when given, applies to the daemon alone.
  double start(rlim_t soft_fd_limit = 0) {
    // These two vectors own the bytes that `a` and `e` point to, so they must stay unchanged until
    // the exec. `vars` is the daemon's whole environment: nothing from the benchmark's own is
    // inherited.
    std::vector<std::string> argv{binary_, "--socket", socket_};
    std::vector<std::string> vars{"HOME=" + dir_, "ZELK_SOCKET_DIR=" + dir_ + "/sockets", "NO_COLOR=1",
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : vars) e.push_back(s.data());
    // execve finds the end of both lists by a null pointer.
    a.push_back(nullptr);
    e.push_back(nullptr);
    const std::string log = dir_ + "/daemon.log";
    // Taken before the fork, so the figure includes creating the process and loading the binary.
    const auto started = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Runs in the child, after the fork, so the benchmark keeps its own limit. The hard limit is
      // read first and written back unchanged, which leaves the daemon free to raise the soft one
      // up to it.
      if (soft_fd_limit != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft_fd_limit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // Standard output and standard error share one file, which the failure message below and
      // last_line_to_exit() read.
      FILE* out = std::fopen(log.c_str(), "a");
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    // Each try opens a new connection. If the exec failed, the child has left with 127 and the
    // tries run on until the 20 s are over. pid_ is set by then, so the destructor still reaps the
    // child.
    if (!wait_until([&] { return healthy(socket_); }, 20s))
      throw std::runtime_error("the daemon did not answer:\n" + read_file(log));
    return ms_since(started);
  }

  // Sends the signal and gives the milliseconds until the daemon exited.
  double stop(int signal = SIGTERM) {
    // Call this only while a daemon is running: pid_ is -1 otherwise, and kill with -1 addresses
    // every process the user may signal. The wait has no time limit.
    const auto started = Clock::now();
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Read from the system clock, unlike `started`, because last_line_to_exit() compares it with
    // the wall-clock time in the log.
    exited_at_ = std::chrono::system_clock::now();
    // Tells the destructor that there is nothing left to kill, and strays() that no pid has to be
    // left out as the daemon's.
    pid_ = -1;
    return ms_since(started);
  }

  // The milliseconds from the daemon's last log line to its exit, read from the line's time; -1
  // when there is none.
  double last_line_to_exit() const {
    const std::string log = read_file(dir_ + "/daemon.log");
    // Steps back over trailing newlines, so the newline found next is the one before the last line
    // with text. If there is none, the log is a single line and starts at 0.
    auto end = log.find_last_not_of('\n');
    if (end == std::string::npos) return -1;
    const auto begin = log.rfind('\n', end);
    std::tm tm{};
    int micros = 0;
    const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1);
    // Seven converted numbers are required, so a last line without a leading timestamp gives -1.
    // The fraction is read as a whole number of microseconds, which fits six digits: .000250 gives
    // 250.
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
      return -1;
    // tm counts years from 1900 and months from 0. timegm then takes the fields as UTC, in line
    // with the Z in the log.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const auto logged =
        std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
    return std::chrono::duration<double, std::milli>(exited_at_ - logged).count();
  }

  // Counts the processes that carry this home's marker in their command line and makes them
  // reported, so that the end kills them.
  std::size_t strays() {
    std::size_t found = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      // /proc also holds entries such as meminfo; only names made of digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
      // The running daemon carries the marker in its --socket argument and must not count as a
      // stray. After stop() pid_ is -1 and excludes nothing.
      if (pid == ::getpid() || pid == pid_ || !alive_with(pid, marker_)) continue;
      ++found;
      reported_.insert(pid);
    }
    return found;
  }

  // Processes that the daemon reported as started by it, killed at the end if still alive.
  void reported(pid_t pid) { reported_.insert(pid); }
  const std::set<pid_t>& reported() const { return reported_; }

 private:
  void kill_daemon() {
    if (pid_ > 0) stop(SIGKILL);
  }
  std::string binary_, dir_, marker_, socket_;
  pid_t pid_ = -1;
  std::chrono::system_clock::time_point exited_at_;
  std::set<pid_t> reported_;
};

// ---- start-up and an empty daemon

void bench_start(const std::string& binary) {
  // Every round gets a home of its own, so each of the seven is a first start with nothing on
  // disk. The second of sleep lets the daemon settle before its memory is read.
  std::vector<double> times, rss;
  for (int i = 0; i < 7; ++i) {
    Home home(binary);
    times.push_back(home.start());
    std::this_thread::sleep_for(1s);
    rss.push_back(mib(status_field(home.pid(), "VmRSS")));
    home.stop();
  }
  const double t = median(times);
  row("start on an empty home until /health answers", "50 ms", fmt("%.1f ms", t), t <= 50);
  row("resident memory, empty", "16 MiB", fmt("%.1f MiB", median(rss)), median(rss) <= 16);
}

// ---- 1000 services

void add_services(Client& client, const Home& home, int from, int to) {
  // Covers `from` up to but not including `to`. Each service has one action of the same name, and
  // the action has to be set before the service that refers to it. `exec -a` replaces the shell
  // with sleep and gives it a name holding the marker; a plain sleep would be invisible to
  // alive_with() and strays().
  for (int i = from; i < to; ++i) {
    const std::string name = "svc" + std::to_string(i);
    client.call("action.set", {{"spec",
                                {{"name", name},
                                 {"is_process", true},
                                 {"script", "exec -a " + home.marker() + "-" + name + " sleep 86400"}}}});
    client.call("service.set",
                {{"config", {{"context_name", "core"}, {"service", {{"name", name}, {"actions", {name}}}}}}});
  }
}

std::uint64_t running_jobs(Client& client) {
  const auto stats = client.call("job.stats");
  return stats.value("running", std::uint64_t{0});
}

// The pids of the services' processes as the daemon reports them.
std::vector<pid_t> service_pids(Client& client, Home& home, int count) {
  // Makes one call per service. Handing each pid to `home` is the second purpose: its destructor
  // then kills what is still alive, which is why some callers drop the result. Services without a
  // running process are skipped, so the list can be shorter than `count`.
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const auto status = client.call("service.status", {{"name", "svc" + std::to_string(i)}});
    const auto pid = status.value("pid", 0);
    if (pid > 0) {
      pids.push_back(pid);
      home.reported(pid);
    }
  }
  return pids;
}

// Averages within a round and takes the median of the five rounds, so one disturbed round does not
// move the result. A round of 20 ms gives 20 * 1000 / 400 = 50 us per call.
double per_call_us(Client& client, const std::string& method, const Json& params) {
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    const auto started = Clock::now();
    for (int i = 0; i < 400; ++i) client.call(method, params);
    rounds.push_back(ms_since(started) * 1000 / 400);
  }
  return median(rounds);
}

// Takes its figures from one daemon in a fixed order, since each step changes the state for the
// next: memory when empty, start of all, memory and threads when up, call times, idle CPU, ten
// single stops, then the shutdown of the other 990. `long_cpu` only lengthens the idle CPU window.
void bench_services(const std::string& binary, bool long_cpu) {
  // Measured on a smaller daemon of its own. The block ends that home before the large one starts,
  // so the two never compete for the machine.
  double threads10 = 0;
  {
    Home home(binary);
    home.start(1024);
    Client client(home.socket());
    add_services(client, home, 0, 10);
    client.call("service.start_all");
    wait_until([&] { return running_jobs(client) == 10; }, 20s);
    std::this_thread::sleep_for(1s);
    threads10 = status_field(home.pid(), "Threads");
    service_pids(client, home, 10);
  }
  Home home(binary);
  home.start(1024);
  std::this_thread::sleep_for(1s);
  // The baseline for memory per job, in kB, so it has to be read before the first service is
  // added.
  const double rss_empty = status_field(home.pid(), "VmRSS");
  Client client(home.socket());
  add_services(client, home, 0, 1000);
  auto started = Clock::now();
  client.call("service.start_all");
  // A timeout does not end the group: the row then shows how many run and does not hold, and the
  // later figures are still taken.
  const bool all = wait_until([&] { return running_jobs(client) == 1000; }, 60s);
  const double start_all = ms_since(started);
  auto pids = service_pids(client, home, 1000);
  row("service.start_all until 1000 run, soft descriptor limit 1024", "6.5 s",
      all ? fmt("%.2f s", start_all / 1000) : fmt("%.0f of 1000 after 60 s", double(running_jobs(client))),
      all && start_all <= 6500);
  std::this_thread::sleep_for(6s);  // one service refresh and one sampler pass at least

  const double rss_up = status_field(home.pid(), "VmRSS");
  const double rss = mib(rss_up);
  row("resident memory with 1000 services up", "32 MiB", fmt("%.1f MiB", rss), rss <= 32);
  // The empty daemon's share is taken off first: 8192 kB empty and 12192 kB up give 4 KiB per job.
  const double per_job = (rss_up - rss_empty) / 1000;
  row("resident memory per running job, (RSS up - RSS empty) / 1000", "6 KiB",
      fmt("%.1f KiB (%.1f MiB empty)", per_job, mib(rss_empty)), per_job <= 6);
  const double threads = status_field(home.pid(), "Threads");
  row("threads with 1000 services up", "as many as with 10", fmt("%.0f (with 10: %.0f)", threads, threads10),
      threads <= threads10);

  // A ping carries the cost of the socket, HTTP and JSON alone. Judging service.status as a
  // multiple of it keeps the goal independent of the machine's speed.
  const double ping = per_call_us(client, "ping", Json::object());
  const double status = per_call_us(client, "service.status", {{"name", "svc500"}});
  row("service.status, kept-alive connection, 1000 services up", "4 times a ping",
      fmt("%.0f us = %.1f x ping (%.0f us)", status, status / ping, ping), status <= 4 * ping);

  const auto seconds = long_cpu ? 60 : 15;
  const double cpu0 = cpu_ms(home.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The counter runs from the start of the process, so the earlier reading is subtracted: 45 ms
  // more after 15 s is 3 ms per second.
  const double cpu = (cpu_ms(home.pid()) - cpu0) / seconds;
  row(long_cpu ? "CPU, 1000 services up, nothing changing, one minute"
               : "CPU, 1000 services up, nothing changing, 15 s",
      "5 ms per second", fmt("%.2f ms/s", cpu), cpu <= 5);

  std::vector<double> stops;
  // Stops the last ten, 990 to 999, one after another, which leaves 0 to 989 for the shutdown
  // below. The clock runs until the process itself is gone, not just until the call returns.
  for (int i = 990; i < 1000; ++i) {
    const auto name = "svc" + std::to_string(i);
    // The pid is asked for before the stop, while the service still has one.
    const pid_t pid = client.call("service.status", {{"name", name}}).value("pid", 0);
    started = Clock::now();
    client.call("service.stop", {{"name", name}});
    wait_until([&] { return !alive_with(pid, home.marker()); }, 5s);
    stops.push_back(ms_since(started));
  }
  const double stop = median(stops);
  row("service.stop of one of the 1000 (ends on SIGTERM)", "30 ms", fmt("%.1f ms", stop), stop <= 30);

  // Read again because ten services have ended since the first list.
  pids = service_pids(client, home, 990);
  started = Clock::now();
  home.stop(SIGTERM);
  // home.stop() has already waited for the daemon's exit, so this waits for services that outlive
  // it. `started` was taken before the signal, so `down` covers both.
  const bool gone = wait_until(
      [&] {
        return std::none_of(pids.begin(), pids.end(), [&](pid_t p) { return alive_with(p, home.marker()); });
      },
      30s);
  const double down = ms_since(started);
  // Also finds processes with the marker that service_pids() did not list, so `gone` alone is not
  // enough for the row to hold.
  const auto strays = home.strays();
  row("SIGTERM until the daemon and all services are gone (990 up)", "1 s",
      gone && strays == 0 ? fmt("%.0f ms", down) : fmt("%.0f processes survived", double(strays)),
      gone && strays == 0 && down <= 1000);
  const double linger = home.last_line_to_exit();
  row("from the daemon's last log line to its exit", "no wait after it", fmt("%.1f ms", linger),
      linger <= 50);
}

// ---- the stop alone, three times over: 1000 services up, then SIGTERM

void bench_stop(const std::string& binary) {
  // Unlike bench_services(), a round that goes wrong throws and ends the run, so `downs` and
  // `lingers` hold only complete rounds and the median of three is the middle one.
  std::vector<double> downs, lingers;
  for (int round = 0; round < 3; ++round) {
    Home home(binary);
    home.start(1024);
    Client client(home.socket());
    add_services(client, home, 0, 1000);
    client.call("service.start_all");
    if (!wait_until([&] { return running_jobs(client) == 1000; }, 60s))
      throw std::runtime_error("not all 1000 services started");
    const auto pids = service_pids(client, home, 1000);
    const auto started = Clock::now();
    home.stop(SIGTERM);
    // The result is not looked at here: a process that outlasts the 30 s is found by strays()
    // below.
    wait_until(
        [&] {
          return std::none_of(pids.begin(), pids.end(),
                              [&](pid_t p) { return alive_with(p, home.marker()); });
        },
        30s);
    downs.push_back(ms_since(started));
    lingers.push_back(home.last_line_to_exit());
    if (home.strays() != 0) throw std::runtime_error("processes survived the stop");
  }
  const double down = median(downs), linger = median(lingers);
  row("SIGTERM until the daemon and all services are gone (1000 up), median of 3", "0.5 s",
      fmt("%.0f ms", down) + fmt(" (runs %.0f, %.0f, %.0f)", downs[0], downs[1], downs[2]), down <= 500);
  // What follows the last line is the process's own end; a wait for work (a thread, the pool, the
  // store) would take a multiple of this bound.
  row("from the daemon's last log line to its exit, median of 3", "no wait after it",
      fmt("%.1f ms", linger) + fmt(" (runs %.1f, %.1f, %.1f)", lingers[0], lingers[1], lingers[2]),
      linger <= 50);
}

// Pings on a kept-alive connection of its own, one every `pause`, while `work` runs; gives p99 and
// the longest in milliseconds.
std::pair<double, double> pings_during(const Home& home, std::chrono::milliseconds pause,
                                       const std::function<void()>& work) {
  // Connected before the work begins, so connecting is not part of a ping. It has to be a separate
  // Client because `work` uses the caller's from this thread at the same time.
  Client pinger(home.socket());
  std::atomic<bool> done = false;
  // Written by the ping thread alone and read here only after join(), so it needs no lock; `done`
  // is the one variable that both threads touch meanwhile.
  std::vector<double> pings;
  std::thread ping_thread([&] {
    // The next ping waits for the answer to the last one. A daemon that stalls for 200 ms
    // therefore yields one long ping rather than many, which p99 can miss and the longest shows.
    while (!done) {
      const auto t = Clock::now();
      pinger.call("ping");
      pings.push_back(ms_since(t));
      std::this_thread::sleep_for(pause);
    }
  });
  work();
  done = true;
  ping_thread.join();
  return {percentile(pings, 0.99), pings.empty() ? 0 : *std::max_element(pings.begin(), pings.end())};
}

// ---- one job floods its output

void bench_flood(const std::string& binary) {
  Home home(binary);
  home.start();
  Client client(home.socket());
  // yes adds a newline, which makes 70 bytes a line and 700 MB for the 10 million lines.
  const std::string line(69, 'x');
  const auto started = Clock::now();
  std::string phase;
  const auto [p99, longest] = pings_during(home, 5ms, [&] {
    const auto id =
        client
            .call("job.create", {{"spec",
                                  {{"name", "flood"},
                                   {"script", "exec -a " + home.marker() + "-flood bash -c \"yes " + line +
                                                  " | head -n 10000000\""}}}})["id"]
            .get<std::uint32_t>();
    // Polls over the caller's connection while the pings use their own. If 120 s pass, `phase`
    // keeps the last state seen; the row then shows it and does not hold.
    wait_until(
        [&] {
          phase = client.call("job.get", {{"id", id}})["phase"];
          return phase == "succeeded" || phase == "failed" || phase == "cancelled";
        },
        120s);
  });
  const double took = ms_since(started);
  // VmHWM is the highest resident size so far, so one reading afterwards covers the whole flood.
  // It must come while the daemon is alive.
  const double peak = mib(status_field(home.pid(), "VmHWM"));
  row("a job prints 10 million lines of 70 bytes", "5 s, 24 MiB peak, ping p99 < 2 ms",
      fmt("%.2f s, %.1f MiB, p99 %.2f ms", took / 1000, peak, p99) +
          (phase == "succeeded" ? "" : " (" + phase + ")"),
      phase == "succeeded" && took <= 5000 && peak <= 24 && p99 < 2);
}

// ---- a store of 100,000 finished jobs

std::uint32_t seed_into(const std::string& path, int jobs, int logged, const std::string& service = "") {
  // Uses the store's own code in this process, with no daemon involved. A failure to open or save
  // throws, so a half-filled store is not measured.
  auto opened = db::Db::open(path);
  if (!opened) throw std::runtime_error(opened.error().text());
  auto& db = **opened;
  // Creation times are fixed and one second apart, so the 200,000 jobs of bench_history() span
  // about 2.3 days from here. They must lie in the past, since its filter asks for jobs of the
  // last minute.
  const std::uint64_t base = 1'700'000'000'000;
  std::uint32_t logged_id = 0;
  for (int i = 0; i < jobs; ++i) {
    Job job;
    job.action = "seed" + std::to_string(i % 50);
    job.spec.name = job.action;
    job.spec.script = "echo seeded";
    // One job in ten fails, with the exit code set to match, so the store holds both outcomes.
    job.phase = i % 10 == 0 ? JobStatus::Failed : JobStatus::Succeeded;
    job.exit_code = i % 10 == 0 ? 1 : 0;
    job.attempt = 1;
    job.created_at = base + static_cast<std::uint64_t>(i) * 1000;
    job.started_at = job.created_at + 10;
    job.finished_at = job.created_at + 500;
    if (!service.empty()) job.service_id = service;
    auto id = db.jobs.save(job);
    if (!id) throw std::runtime_error(id.error().text());
    // Only the last `logged` jobs get output: with 100,000 and 10,000, those from i = 90,000 on.
    // With `logged` 0 nothing is logged and the function returns 0, which is no job to ask for.
    if (i < jobs - logged) continue;
    logged_id = *id;
    // measure_store() expects exactly these five lines back.
    for (int n = 0; n < 5; ++n) {
      logs::LogBatchEntry line;
      line.src = executor::job_log_source(job.context_name, job.action, *id);
      line.tags = executor::job_log_tags(*id, 1, "stdout");
      line.content = "seeded line " + std::to_string(n) + " of job " + std::to_string(*id);
      line.job_id = *id;
      db.logger->log(line.to_log_entry());
    }
  }
  // Pushes out the log lines before the function returns, because seed() copies the file right
  // after.
  db.logger->flush();
  return logged_id;
}

// Writes `jobs` finished jobs, the last `logged` of them with five lines of output each, through
// the store itself before the daemon starts. The file is written in memory, where a commit costs no
// disk flush, and then copied into the home. Gives the id of a logged job.
std::uint32_t seed(const Home& home, int jobs, int logged, const std::string& service = "") {
  // Changes the benchmark's own environment, as the store code runs in this process. The daemon
  // does not depend on it: start() passes it a HOME of its own.
  env::set("HOME", home.dir());
  // The marker keeps the scratch files of different homes apart.
  const std::string scratch = "/dev/shm/" + home.marker() + ".db";
  std::uint32_t logged_id = seed_into(scratch, jobs, logged, service);
  // The daemon has not run yet, so its directories do not exist. copy_file throws if the target is
  // there already, so a home can be seeded only once.
  std::filesystem::create_directories(std::filesystem::path(home.db_path()).parent_path());
  std::filesystem::copy_file(scratch, home.db_path());
  std::filesystem::remove(scratch);
  return logged_id;
}

// Units differ by field: microseconds for get and logs, milliseconds for list and stats, and CPU
// milliseconds per second for idle_cpu.
struct StoreFigures {
  double get_us, logs_us, list_ms, stats_ms, idle_cpu;
};

// Expects a seeded home whose daemon is not running, and `id` must be a job with logged lines. The
// same steps run for both stores, which makes their figures comparable.
StoreFigures measure_store(Home& home, std::uint32_t id) {
  home.start();
  Client client(home.socket());
  StoreFigures f{};
  f.get_us = per_call_us(client, "job.get", {{"id", id}});
  std::vector<double> logs, list, stats;
  for (int i = 0; i < 100; ++i) {
    auto t = Clock::now();
    const auto got = client.call("job.logs", {{"id", id}, {"lines", 100}});
    logs.push_back(ms_since(t) * 1000);
    // Checked outside the timed part and on the first answer only. It makes sure that the figure
    // stands for finding the lines and not for a quick empty answer.
    if (i == 0 && got.value("value", Json::array()).size() != 5)
      throw std::runtime_error("job.logs gave " + json::dump(got).substr(0, 200));
  }
  for (int i = 0; i < 15; ++i) {
    auto t = Clock::now();
    client.call("job.list");
    list.push_back(ms_since(t));
    t = Clock::now();
    client.call("job.stats");
    stats.push_back(ms_since(t));
  }
  f.logs_us = median(logs);
  f.list_ms = median(list);
  f.stats_ms = median(stats);
  const double cpu0 = cpu_ms(home.pid());
  std::this_thread::sleep_for(15s);
  f.idle_cpu = (cpu_ms(home.pid()) - cpu0) / 15;
  // Ends this daemon before the caller measures the next store, so that it takes no CPU from it.
  home.stop();
  return f;
}

void bench_store(const std::string& binary) {
  Home fresh(binary), full(binary);
  // The new store holds one logged job, so job.get and job.logs have something to find there too.
  // The ratio then shows what the other 99,999 jobs cost.
  const auto fresh_id = seed(fresh, 1, 1);
  const auto full_id = seed(full, 100'000, 10'000);
  const auto a = measure_store(fresh, fresh_id);
  const auto b = measure_store(full, full_id);
  row("100,000 finished jobs, 10,000 with logs: job.get", "2 x a new store's",
      fmt("%.0f us = %.2f x (%.0f us)", b.get_us, b.get_us / a.get_us, a.get_us), b.get_us <= 2 * a.get_us);
  // The fixed bound matters when both figures are close to zero: 0.3 against 0.1 ms/s is three
  // times as much, but still holds.
  row("the same: idle CPU", "2 x a new store's, or 1 ms/s",
      fmt("%.3f ms/s (new store %.3f)", b.idle_cpu, a.idle_cpu),
      b.idle_cpu <= 2 * a.idle_cpu || b.idle_cpu <= 1);
  row("the same: job.logs", "3 x a new store's, and 2 ms",
      fmt("%.0f us = %.2f x (%.0f us)", b.logs_us, b.logs_us / a.logs_us, a.logs_us),
      b.logs_us <= 3 * a.logs_us && b.logs_us <= 2000);
  row("the same: job.list, job.stats", "10 ms", fmt("%.1f ms, %.1f ms", b.list_ms, b.stats_ms),
      b.list_ms <= 10 && b.stats_ms <= 10);
}

// ---- 20,000 jobs run and purged

// Runs 2000 jobs of the script, waits until all have settled and purges them.
void run_and_purge(Client& client, const std::string& name, const std::string& script) {
  for (int i = 0; i < 2000; ++i) client.call("job.create", {{"spec", {{"name", name}, {"script", script}}}});
  // Purging must wait until no job is pending, running or retrying, since it is meant for finished
  // ones.
  wait_until(
      [&] {
        const auto s = client.call("job.stats");
        return s.value("pending", 0) + s.value("running", 0) + s.value("retrying", 0) == 0;
      },
      120s);
  client.call("job.purge", {{"older_than_ms", 0}});
}

void bench_churn(const std::string& binary) {
  Home home(binary);
  home.start();
  Client client(home.socket());
  std::vector<double> rss;
  std::vector<std::size_t> fds;
  for (int batch = 0; batch < 10; ++batch) {
    // The colon is the shell's command that does nothing. The marker is its argument, so the job
    // prints nothing but its command line can still be recognised.
    run_and_purge(client, "churn", ": " + home.marker());
    // Batches count from 0, so these are the points after 2,000, 10,000 and 20,000 jobs; they
    // become entries 0, 1 and 2 of both lists.
    if (batch != 0 && batch != 4 && batch != 9) continue;
    // One sampler pass lets go of what the last jobs left, so each figure is taken at rest.
    std::this_thread::sleep_for(6s);
    rss.push_back(mib(status_field(home.pid(), "VmRSS")));
    fds.push_back(open_fds(home.pid()));
  }
  // Compares only the last two points. The first is printed but not judged, so memory that the
  // daemon takes up early on does not count as growth: 12.0, 14.5 and 15.2 MiB give 0.7 and hold.
  const double growth = rss[2] - rss[1];
  const bool level = growth <= 1.0 && fds[2] <= fds[1];
  row("20,000 jobs run and purged", "memory and descriptors level off",
      fmt("after 2k, 10k, 20k: RSS %.1f, %.1f, %.1f MiB", rss[0], rss[1], rss[2]) + "; fds " +
          std::to_string(fds[0]) + ", " + std::to_string(fds[1]) + ", " + std::to_string(fds[2]),
      level);
}

// ---- answers while the daemon works

void bench_answers(const std::string& binary) {
  {
    Home home(binary);
    home.start();
    Client client(home.socket());
    add_services(client, home, 0, 1000);
    double took = 0;
    // The services exist already, so the pings overlap with the start_all call alone. They stop
    // when the call returns, even if services are still starting then.
    const auto [p99, longest] = pings_during(home, 1ms, [&] {
      const auto started = Clock::now();
      client.call("service.start_all");
      took = ms_since(started);
    });
    // Waits until the services run, so that service_pids() can report them to the home for the
    // clean-up.
    wait_until([&] { return running_jobs(client) == 1000; }, 60s);
    service_pids(client, home, 1000);
    row("ping during service.start_all of 1000: p99, longest", "5 ms",
        fmt("%.2f ms, %.2f ms (the call %.0f ms)", p99, longest, took), longest < 5);
  }
  {
    Home home(binary);
    home.start();
    Client client(home.socket());
    client.call("action.set", {{"spec", {{"name", "noop"}, {"script", "true"}}}});
    // Names the same trivial action 5000 times, so the size of the run and not the work of its
    // jobs is what loads the daemon.
    const Json actions(std::vector<std::string>(5000, "noop"));
    double took = 0;
    const auto [p99, longest] = pings_during(home, 1ms, [&] {
      const auto started = Clock::now();
      client.call("run.create_with_jobs", {{"name", "big"}, {"actions", actions}});
      took = ms_since(started);
    });
    row("ping during run.create_with_jobs of 5000: p99, longest", "5 ms",
        fmt("%.2f ms, %.2f ms (the call %.0f ms)", p99, longest, took), longest < 5);
  }
}

// ---- costs that follow the answer

double median_ms(Client& client, const std::string& method, const Json& params, int rounds = 15) {
  // Times calls one by one, where per_call_us() averages over 400; this suits calls that take
  // milliseconds.
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    client.call(method, params);
    times.push_back(ms_since(t));
  }
  return median(times);
}

void bench_history(const std::string& binary) {
  {
    Home home(binary);
    // Gives the 20,000 finished jobs the service id "busy". Nothing is seeded for "idle", so the
    // two stops below differ only in the history behind the name.
    seed(home, 20'000, 0, "busy");
    home.start();
    Client client(home.socket());
    const double busy = median_ms(client, "service.stop", {{"name", "busy"}});
    const double none = median_ms(client, "service.stop", {{"name", "idle"}});
    row("service.stop, 20,000 finished jobs of the service against none", "1.5 x",
        fmt("%.2f ms = %.2f x (%.2f ms)", busy, busy / none, none), busy <= 1.5 * none);
  }
  {
    Home home(binary);
    seed(home, 200'000, 0);
    home.start();
    Client client(home.socket());
    const auto minute_ago =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() -
                                   60'000);
    // The seeded jobs are all older than a minute, so none passes the filter. The figure is the
    // cost of leaving out 200,000 jobs, not of returning them.
    const double recent = median_ms(client, "job.list", {{"filter", {{"created_after_ms", minute_ago}}}});
    row("job.list with created_after_ms, 200,000 jobs", "1 ms", fmt("%.2f ms", recent), recent <= 1);
  }
}

// ---- jobs with output run and purged

void bench_output_churn(const std::string& binary) {
  Home home(binary);
  home.start();
  Client client(home.socket());
  std::vector<double> rss;
  for (int batch = 1; batch <= 20; ++batch) {
    // Unlike the script in bench_churn(), this one prints, so each job leaves a line of output to
    // be purged as well.
    run_and_purge(client, "out", "echo " + home.marker());
    // Batches count from 1 here: 5 is the point after 10,000 jobs and 20 the one after 40,000.
    if (batch != 5 && batch != 20) continue;
    std::this_thread::sleep_for(6s);
    rss.push_back(mib(status_field(home.pid(), "VmRSS")));
  }
  // Growth over the 30,000 jobs in between; a shrinking process gives a negative number, which
  // holds.
  const double growth = rss[1] - rss[0];
  row("jobs with output run and purged: RSS after 10,000 and 40,000", "flat within 1 MiB",
      fmt("%.1f, %.1f MiB (+%.2f)", rss[0], rss[1], growth), growth <= 1.0);
}

}  // namespace
}  // namespace zelk::bench

// Exits with 2 for a missing argument, 1 when a group throws and 0 otherwise. A missed goal does
// not change the status: it shows only as "no" in the table.
int main(int argc, char** argv) {
  using namespace zelk::bench;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: zelk_bench BINARY "
                 "[start|services|services-quick|flood|store|churn|stop|answers|history|output]...\n");
    return 2;
  }
  const std::string binary = argv[1];
  // Empty when only the binary is given, since argv + 2 is then the end of the list. The default
  // set leaves out services-quick, which is the services group with the shorter CPU window.
  std::vector<std::string> groups(argv + 2, argv + argc);
  if (groups.empty())
    groups = {"start", "services", "flood", "store", "churn", "stop", "answers", "history", "output"};
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // Groups run in the order given, and a name given twice runs twice.
    for (const auto& g : groups) {
      // Each group starts with the disk queue empty: what the one before wrote is not its cost.
      ::sync();
      std::printf("%s\n", g.c_str());
      if (g == "start") bench_start(binary);
      if (g == "services" || g == "services-quick") bench_services(binary, g == "services");
      if (g == "flood") bench_flood(binary);
      if (g == "store") bench_store(binary);
      if (g == "churn") bench_churn(binary);
      if (g == "stop") bench_stop(binary);
      if (g == "answers") bench_answers(binary);
      if (g == "history") bench_history(binary);
      if (g == "output") bench_output_churn(binary);
    }
  } catch (const std::exception& e) {
    // A group that throws ends the run here, before the table; the rows printed so far by row()
    // are then the only results.
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::printf("\n| Work | Goal | Measured | Holds |\n|---|---|---|---|\n");
  for (const auto& r : table)
    std::printf("| %s | %s | %s | %s |\n", r.work.c_str(), r.goal.c_str(), r.measured.c_str(),
                r.holds ? "yes" : "no");
  return 0;
}
