// Services, runs, probes and schedules as a user drives them through the real daemon. Every
// script names the daemon's home folder, which is unique to the test, so that the test can tell
// its own processes from any other.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

// An action of the core context, given as the JSON of its specification.
void set_action(const Daemon& daemon, Json spec) {
  EXPECT_EQ(daemon.result("action.set", {{"spec", std::move(spec)}}), (Json{{"ok", true}}));
}

// The result is a plain Json object, so a caller can still add keys to it, such as depends_on or
// interpreter, before passing it to set_action.
Json process_action(const std::string& name, const std::string& script) {
  return {{"name", name}, {"script", script}, {"is_process", true}};
}

void set_service(const Daemon& daemon, Json service) {
  // The name is copied out first because the call below moves the service into the request, while
  // the expected reply still needs the name.
  const std::string name = service["name"];
  EXPECT_EQ(
      daemon.result("service.set", {{"config", {{"context_name", "core"}, {"service", std::move(service)}}}}),
      (Json{{"name", name}, {"ok", true}}));
}

Json status(const Daemon& daemon, const std::string& service) {
  return daemon.result("service.status", {{"name", service}});
}

// The status once the service runs a process; fails the test when it does not within the deadline.
Json wait_running(const Daemon& daemon, const std::string& service) {
  // Declared outside the lambda so that the value of the last poll survives it, both for the
  // failure message and as the result.
  Json last;
  const bool up = eventually([&] {
    last = status(daemon, service);
    return last.is_object() && last["state"] == "running" && last["pid"] != 0;
  });
  // EXPECT and not ASSERT, since ASSERT macros need a function that returns void. After a time-out
  // the test therefore goes on with the last status seen.
  EXPECT_TRUE(up) << service << ": " << json::dump(last) << "\n" << daemon.log();
  return last;
}

Json job(const Daemon& daemon, std::uint32_t id) { return daemon.result("job.get", {{"id", id}}); }

// The phase must match at the moment of a poll, so wait for one that lasts: a final phase, or
// "running" of a script that sleeps for long. A phase that comes and goes between two polls is
// missed.
Json wait_phase(const Daemon& daemon, std::uint32_t id, const std::string& phase) {
  Json last;
  const bool reached = eventually([&] {
    last = job(daemon, id);
    return last.is_object() && last["phase"] == phase;
  });
  EXPECT_TRUE(reached) << "job " << id << " never " << phase << ": " << json::dump(last);
  return last;
}

// Running, as opposed to ended or a zombie.
bool alive(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
  // parentheses, so the search is for the last ')'. In "42 (a) b) S 1" it is at index 8 and the
  // state S at index 10. An empty text has no ')' and counts as not alive.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A zombie counts as gone too, because alive() rejects state Z; the parent need not have reaped
// the process yet.
bool gone(pid_t pid) {
  return eventually([&] { return !alive(pid); });
}

// A file that does not exist reads as an empty string, not as an error. The tick counter of the
// interval test relies on this until the first firing has written its file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wall-clock time since the epoch, because it is compared with the last_run_ms that another
// process, the daemon, reports; a steady clock gives no such common zero.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A bash script that notes its name in `order` when it is asked to stop, and runs until then.
std::string stoppable(const std::string& home, const std::string& name) {
  // The loop sleeps in steps of 0.1 s because bash runs a trap only after the current foreground
  // command has ended; a single long sleep would hold the handler back. The name is appended, so
  // two scripts can share one file.
  return "trap 'echo " + name + " >> " + home + "/order; exit 0' TERM; while :; do sleep 0.1; done";
}

TEST(Services, StartStatusStopWithDependentsAndRestart) {
  Daemon daemon;
  const std::string home = daemon.home();
  set_action(daemon, process_action("db_main", stoppable(home, "db")));
  set_action(daemon, process_action("web_main", stoppable(home, "web")));
  set_service(daemon, {{"name", "db"}, {"actions", {"db_main"}}});
  set_service(daemon, {{"name", "web"}, {"actions", {"web_main"}}, {"dependencies", {{"requires", {"db"}}}}});

  const Json started = daemon.result("service.start", {{"name", "db"}});
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["ok"], true);
  daemon.result("service.start", {{"name", "web"}});
  const Json db = wait_running(daemon, "db");
  const Json web = wait_running(daemon, "web");
  // The run that the status reports must be the one that the start call returned; two lines below,
  // the job from that same reply must own the service's pid.
  EXPECT_EQ(db["current_run_id"], started["run_id"]);
  EXPECT_EQ(db["health_reason"], nullptr);
  EXPECT_EQ(job(daemon, started["job_id"])["pid"], db["pid"]);
  const auto db_pid = db["pid"].get<pid_t>();
  const auto web_pid = web["pid"].get<pid_t>();
  const auto ours = processes_with(home);
  // Finding db's pid here shows that processes_with does see the service's processes, which gives
  // the check for an empty list at the end of the test its meaning.
  EXPECT_NE(std::find(ours.begin(), ours.end(), db_pid), ours.end());
  EXPECT_TRUE(daemon.result("service.is_running", {{"name", "db"}})["running"]);

  // Stopping what another service requires stops that one too, both at once, and waits for each.
  const Json stopped = daemon.result("service.stop", {{"name", "db"}});
  // Two jobs are cancelled, db's own and web's, but just web is listed as a dependent, since db
  // was named in the call.
  EXPECT_EQ(stopped, (Json{{"cancelled", 2}, {"ok", true}, {"stopped_dependents", {"web"}}}));
  // Read without polling: the stop replies after both processes have ended, so both lines must be
  // there already. Their order is open because both are signalled at once.
  const std::string order = read_file(home + "/order");
  EXPECT_TRUE(order == "web\ndb\n" || order == "db\nweb\n") << order;
  EXPECT_TRUE(gone(db_pid));
  EXPECT_TRUE(gone(web_pid));
  EXPECT_EQ(status(daemon, "db")["state"], "exited");
  EXPECT_EQ(status(daemon, "web")["state"], "exited");

  // A restart gives a new run and a new process; it leaves the dependent stopped.
  const Json restarted = daemon.result("service.restart", {{"name", "db"}});
  ASSERT_TRUE(restarted.is_object());
  EXPECT_NE(restarted["run_id"], started["run_id"]);
  const Json again = wait_running(daemon, "db");
  EXPECT_EQ(again["current_run_id"], restarted["run_id"]);
  // The first restart began from a stopped service. The next one finds db running, so it must also
  // end this process, whose pid is checked right after.
  EXPECT_NE(again["pid"], db["pid"]);
  EXPECT_EQ(status(daemon, "web")["state"], "exited");
  const Json replaced = daemon.result("service.restart", {{"name", "db"}});
  EXPECT_TRUE(gone(again["pid"].get<pid_t>()));
  const Json third = wait_running(daemon, "db");
  EXPECT_EQ(third["current_run_id"], replaced["run_id"]);

  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
  EXPECT_TRUE(gone(third["pid"].get<pid_t>()));
  EXPECT_TRUE(processes_with(home).empty());
}

TEST(Services, AnActionOfAServiceWaitsForTheActionItRequires) {
  Daemon daemon;
  const std::string home = daemon.home();
  // The 0.3 s of sleep keep the marker file away for a while. A server started too early finds no
  // marker and exits with 9 instead of becoming the long sleep.
  set_action(daemon, {{"name", "migrate"}, {"script", "sleep 0.3; touch " + home + "/migrated"}});
  Json server = process_action(
      "server", "test -f " + home + "/migrated || exit 9; exec -a " + home + "/server sleep 300");
  server["depends_on"] = {{{"action", "migrate"}, {"dep_type", "requires"}}};
  set_action(daemon, server);
  // The server is listed before the action it needs, so the order of this list alone would start
  // them the wrong way round; depends_on has to correct it. The job_id in the start reply belongs
  // to the server, as the check of its action name shows.
  set_service(daemon, {{"name", "app"}, {"actions", {"server", "migrate"}}});
  const Json started = daemon.result("service.start", {{"name", "app"}});
  // The first action's job starts only once the one it requires has succeeded.
  const Json running = wait_phase(daemon, started["job_id"], "running");
  EXPECT_EQ(running["action"], "app.server");
  // The script's exec replaces bash by the sleep and keeps the pid, so the one process found under
  // this name must have the pid of the job.
  EXPECT_EQ(processes_with(home + "/server"), std::vector<pid_t>{running["pid"].get<pid_t>()});
  const Json migrate = daemon.result("job.list", {{"filter", {{"action_id", "migrate"}}}});
  // A total of 1 means that the dependency ran once, and was not started again for its own entry
  // in the service's action list.
  ASSERT_EQ(migrate["total"], 1);
  EXPECT_EQ(migrate["jobs"][0]["phase"], "succeeded");
  EXPECT_EQ(wait_running(daemon, "app")["pid"], running["pid"]);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return processes_with(home).empty(); }));
}

TEST(Services, AQuickServiceStartsStopsAndIsDeleted) {
  Daemon daemon;
  const std::string home = daemon.home();
  EXPECT_EQ(
      daemon.result("quick_service.set", {{"name", "qs"}, {"cmd", "exec -a " + home + "/qs sleep 300"}}),
      (Json{{"ok", true}}));
  const Json info = daemon.result("quick_service.get", {{"name", "qs"}});
  // Nobody defined this action by hand: it came into being with the quick service, here "qs" plus
  // "_action". The end of the test checks that deleting the service removes it as well.
  EXPECT_EQ(info["action_name"], "qs_action");
  EXPECT_EQ(info["interpreter"], "bash");

  daemon.result("quick_service.start", {{"name", "qs"}});
  Json last;
  // ASSERT, because the pid read below is of use only when the service really runs.
  ASSERT_TRUE(eventually([&] {
    last = daemon.result("quick_service.status", {{"name", "qs"}});
    return last["state"] == "running" && last["pid"] != 0;
  })) << json::dump(last);
  const auto pid = last["pid"].get<pid_t>();
  EXPECT_EQ(processes_with(home + "/qs"), std::vector<pid_t>{pid});

  EXPECT_EQ(daemon.result("quick_service.stop", {{"name", "qs"}})["cancelled"], 1);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(daemon.result("quick_service.status", {{"name", "qs"}})["state"], "exited");
  EXPECT_EQ(daemon.result("quick_service.delete", {{"name", "qs"}}), (Json{{"ok", true}}));
  EXPECT_EQ(daemon.call("quick_service.get", {{"name", "qs"}})["error"]["code"], -32000);
  EXPECT_EQ(daemon.call("action.get", {{"name", "qs_action"}})["error"]["code"], -32000);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST(Services, RunsEndOkOrInError) {
  Daemon daemon;
  set_action(daemon, {{"name", "step_ok"}, {"script", "exit 0"}});
  set_action(daemon, {{"name", "step_ok2"}, {"script", "true"}});
  set_action(daemon, {{"name", "step_fail"}, {"script", "exit 3"}});
  // In the second case one action exits with 0 and the other with 3, so a single failure must turn
  // the whole run to "error". The expected status is also part of the run's name, giving r_ok and
  // r_error.
  const struct {
    std::vector<std::string> actions;
    std::string status;
  } cases[] = {{{"step_ok", "step_ok2"}, "ok"}, {{"step_ok", "step_fail"}, "error"}};
  for (const auto& c : cases) {
    const Json created =
        daemon.result("run.create_with_jobs", {{"name", "r_" + c.status}, {"actions", c.actions}});
    ASSERT_TRUE(created.is_object());
    Json run;
    EXPECT_TRUE(eventually([&] {
      run = daemon.result("run.get", {{"id", created["id"]}});
      return run["status"] == c.status;
    })) << json::dump(run);
    // The finished run must list the same jobs in the same order as the reply that created it.
    EXPECT_EQ(run["jobs"], created["jobs"]);
    EXPECT_NE(run["started_at"], 0);
  }
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// A loopback port that nobody else can take while the test holds it: bound with SO_REUSEPORT but
// not listening, so a connection to it is refused until a process of the same user listens on it
// with SO_REUSEPORT too.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // SO_REUSEPORT has to be set before bind. Linux lets a second socket share the port only if
    // both sockets set the option before binding and both belong to the same effective user.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // The port stays zero, which makes the kernel choose a free one; getsockname then writes the
    // chosen port back into this same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot reserve a port");
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  // A copy would hold the same descriptor, and the first destructor to run would close it and give
  // the port up while the other object still counts on it.
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The number of failed probes in a row that a "probe failed N times: ..." reason gives, or 0.
unsigned failures(const Json& status) {
  // A service without a failure has a null reason, which counts as zero failures.
  if (!status["health_reason"].is_string()) return 0;
  const std::string reason = status["health_reason"];
  // The search from position 0 tests for the prefix, which is 13 characters long, so atoi starts
  // right at the number. "probe failed 12 times: x" gives 12, as atoi stops at the space.
  return reason.rfind("probe failed ", 0) == 0 ? static_cast<unsigned>(std::atoi(reason.c_str() + 13)) : 0;
}

TEST(Services, ProbesOfRealSocketsTellReadyFromUnhealthy) {
  Daemon daemon;
  const std::string home = daemon.home();
  // Both are held for the whole test. The TCP server script later listens on the first; nothing
  // listens on the second, so connections to it are refused throughout.
  const ReservedPort open_port, closed_port;
  // The scripts listen only once the folder "listen" exists, so that a probe first fails.
  const std::string unix_server = "import os, socket, time  # " + home +
                                  "\n"
                                  "while not os.path.exists('" +
                                  home +
                                  "/listen'): time.sleep(0.05)\n"
                                  "s = socket.socket(socket.AF_UNIX)\n"
                                  "s.bind('" +
                                  home +
                                  "/ok.sock')\n"
                                  "s.listen()\n"
                                  "while True: time.sleep(1)\n";
  // The script must set SO_REUSEPORT as well, or its bind would fail against the socket with which
  // this test holds the port.
  const std::string tcp_server = "import os, socket, time  # " + home +
                                 "\n"
                                 "while not os.path.exists('" +
                                 home +
                                 "/listen'): time.sleep(0.05)\n"
                                 "s = socket.socket()\n"
                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                                 "s.bind(('127.0.0.1', " +
                                 std::to_string(open_port.port()) +
                                 "))\n"
                                 "s.listen()\n"
                                 "while True: time.sleep(1)\n";
  const std::string idle = "import time  # " + home + "\nwhile True: time.sleep(1)\n";
  // The prefixes a_ to d_ fix the place of each service in a refresh by name. The wait for
  // d_tcp_never further down relies on it coming after both servers.
  const struct {
    std::string name, script;
    Json probe;
  } services[] = {
      {"a_unix", unix_server, {{"kind", "open_rpc_socket"}, {"socket", home + "/ok.sock"}}},
      {"b_tcp", tcp_server, {{"kind", "tcp"}, {"address", open_port.address()}}},
      {"c_unix_never", idle, {{"kind", "open_rpc_socket"}, {"socket", home + "/never.sock"}}},
      {"d_tcp_never", idle, {{"kind", "http"}, {"url", "http://" + closed_port.address() + "/health"}}},
  };
  for (const auto& s : services) {
    Json action = process_action(s.name + "_main", s.script);
    action["interpreter"] = "python3";
    set_action(daemon, action);
    Json probe = s.probe;
    probe["timeout_ms"] = 1000;
    probe["consecutive_failures_to_red"] = 1;
    set_service(daemon, {{"name", s.name}, {"actions", {s.name + "_main"}}, {"probe", probe}});
    daemon.result("service.start", {{"name", s.name}});
  }
  for (const auto& s : services) wait_running(daemon, s.name);
  // A service that must say it is ready counts as starting until its marker exists.
  set_action(daemon, process_action("e_ready_main",
                                    "while [ ! -d " + home + "/listen ]; do sleep 0.05; done; mkdir -p " +
                                        home + "/sockets/e_ready && touch " + home +
                                        "/sockets/e_ready/.ready; exec -a " + home + "/e sleep 300"));
  set_service(daemon, {{"name", "e_ready"}, {"actions", {"e_ready_main"}}, {"require_ready", true}});
  // The job is already running while the service still counts as starting: the phase of the job
  // and the state of the service are separate things.
  wait_phase(daemon, daemon.result("service.start", {{"name", "e_ready"}})["job_id"], "running");
  Json waiting;
  EXPECT_TRUE(eventually([&] { return (waiting = status(daemon, "e_ready"))["state"] == "starting"; }, 20s))
      << json::dump(waiting);

  // Before anything listens every probe fails, and a failure is a verdict at once.
  for (const auto& s : services) {
    Json last;
    EXPECT_TRUE(eventually(
        [&] {
          last = status(daemon, s.name);
          // The count is checked too, so that a service which failed for another reason, such as a
          // script that died, does not pass for one whose probe failed.
          return last["state"] == "failed" && failures(last) >= 1;
        },
        20s))
        << s.name << ": " << json::dump(last);
  }
  // This one folder releases both socket servers and the script of e_ready, which then creates its
  // ready marker.
  std::filesystem::create_directory(home + "/listen");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home + "/ok.sock"); }));

  // The refresh probes the services in name order; two more failures of the last one mean that
  // a whole refresh has run since both servers listen.
  const unsigned before = failures(status(daemon, "d_tcp_never"));
  Json last;
  EXPECT_TRUE(eventually(
      [&] {
        last = status(daemon, "d_tcp_never");
        // With 3 failures before, this waits for 5. The fourth may belong to a refresh that had
        // passed a_unix and b_tcp before they listened; the fifth comes from a later refresh,
        // which has probed both again.
        return failures(last) >= before + 2;
      },
      30s))
      << json::dump(last);
  EXPECT_NE(last["health_reason"].get<std::string>().find("Connection refused"), std::string::npos)
      << json::dump(last);
  // Both had failed before, so this also shows that a probe that succeeds clears the old reason
  // and brings the state back to running.
  for (const char* ready : {"a_unix", "b_tcp"}) {
    const Json s = status(daemon, ready);
    EXPECT_EQ(s["state"], "running") << ready << ": " << json::dump(s);
    EXPECT_EQ(s["health_reason"], nullptr) << ready;
  }
  Json ready;
  EXPECT_TRUE(eventually([&] { return (ready = status(daemon, "e_ready"))["state"] == "running"; }, 20s))
      << json::dump(ready);
  // Its socket file is never created, so the reason must name the missing file, unlike the refused
  // connection of the bound but silent port.
  const Json never = status(daemon, "c_unix_never");
  EXPECT_EQ(never["state"], "failed");
  EXPECT_NE(never["health_reason"].get<std::string>().find("No such file or directory"), std::string::npos)
      << json::dump(never);

  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return processes_with(home).empty(); }));
}

// The scheduled jobs of each action, by phase.
std::map<std::string, std::vector<std::string>> scheduled_jobs(const Daemon& daemon) {
  std::map<std::string, std::vector<std::string>> by_action;
  const Json page = daemon.result("job.list", {{"filter", {{"tag", "scheduled"}, {"limit", 1000}}}});
  // Ended jobs are listed along with active ones, so a list of exactly one "running" means that no
  // other scheduled job of that action was found at all. An action without jobs has no entry in
  // the map.
  for (const auto& j : page["jobs"]) by_action[j["name"]].push_back(j["phase"]);
  return by_action;
}

TEST(Services, AnIntervalScheduleFiresAndHoldsItsInstanceLimit) {
  // Taken before the daemon starts, so the time of any firing must lie at or after it.
  const std::uint64_t begin = now_ms();
  Daemon daemon;
  const std::string home = daemon.home();
  const auto scheduled = [](Json spec, Json policy) {
    spec["schedule_policy"] = std::move(policy);
    return spec;
  };
  set_action(daemon, scheduled({{"name", "tick"}, {"script", "echo x >> " + home + "/ticks"}},
                               {{"interval_ms", 1000}}));
  set_action(daemon, scheduled({{"name", "long"}, {"script", "exec -a " + home + "/long sleep 300"}},
                               {{"interval_ms", 200}}));
  // Two instances are allowed here. The other two actions give no limit and must come out with
  // one: "long" never has a second job, and the status of "tick" reports 1.
  set_action(daemon, scheduled({{"name", "long2"}, {"script", "exec -a " + home + "/long2 sleep 300"}},
                               {{"interval_ms", 200}, {"nr_of_instances", 2}}));

  // While the long jobs run, the quick one keeps firing: each firing is a further scheduler tick
  // at which the limits held.
  const auto ticks = [&] {
    // Each run of the quick action appends one line, so the newlines count the runs that got as
    // far as writing.
    const std::string text = read_file(home + "/ticks");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(eventually([&] {
    const auto jobs = scheduled_jobs(daemon);
    // The keys are tested before at() is used, because at() throws for an action that has no job
    // yet.
    return jobs.count("long") && jobs.at("long") == std::vector<std::string>{"running"} &&
           jobs.count("long2") && jobs.at("long2").size() == 2;
  })) << daemon.log();
  const auto seen = ticks();
  // Three more ticks at 1000 ms span about 2 s or more, in which an interval of 200 ms fits some
  // ten times. Without the limits, the long jobs would have piled up by then.
  ASSERT_TRUE(eventually([&] { return ticks() >= seen + 3; })) << daemon.log();
  const auto jobs = scheduled_jobs(daemon);
  EXPECT_EQ(jobs.at("long"), std::vector<std::string>{"running"});
  EXPECT_EQ(jobs.at("long2"), (std::vector<std::string>{"running", "running"}));
  EXPECT_GE(jobs.at("tick").size(), 4u);

  const Json tick = daemon.result("schedule.status", {{"name", "tick"}});
  EXPECT_GE(tick["last_run_ms"].get<std::uint64_t>(), begin);
  EXPECT_EQ(tick["interval_ms"], 1000);
  EXPECT_EQ(tick["nr_of_instances"], 1);
  const Json limited = daemon.result("schedule.status", {{"name", "long2"}});
  EXPECT_EQ(limited["active_jobs"], 2);
  EXPECT_EQ(limited["nr_of_instances"], 2);
  EXPECT_GE(limited["last_run_ms"].get<std::uint64_t>(), begin);
  const Json list = daemon.result("schedule.list");
  ASSERT_EQ(list.size(), 3u) << json::dump(list);
  // The list is sorted by name, long, long2, tick, so the first entry is the action limited to one
  // instance.
  EXPECT_EQ(list[0]["name"], "long");
  EXPECT_EQ(list[0]["active_jobs"], 1);

  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return processes_with(home).empty(); }));
}

// Runs SQL against the daemon's database while no daemon runs.
void sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite allocates this text itself when the statement fails, so it is released with
  // sqlite3_free, which accepts null as well.
  char* error = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Gives the first column of the first row, or an empty string when the database does not open, the
// query does not compile or no row matches.
std::string sql_text(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text belongs to the statement and ends with it, so it was copied into the result first.
    // Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
  }
  // SQLite usually hands out a handle even when opening fails, and that one must be closed too.
  sqlite3_close(db);
  return out;
}

// Reaps a child (an orphan this process adopted) once it has ended; true when it did in time.
bool reaped(pid_t pid) {
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it is reaped. That
  // works once per child; a process that is not a child of this one gives -1 until the deadline.
  return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
}

TEST(Services, ANewDaemonReattachesRunningJobsAndLeavesStrangersAlone) {
  // The processes that the killed daemon leaves behind become this process's children, for this
  // test only.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The destructor undoes the setting even when a failed ASSERT leaves the test early. As the
  // object is declared before the daemon, it is destroyed after it.
  struct Subreaper {
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  Daemon daemon;
  const std::string home = daemon.home();
  const std::string db_path = home + "/zelk/var/zelk_proc.db";
  set_action(daemon, process_action("keep_main", "exec -a " + home + "/keep sleep 300"));
  set_service(daemon, {{"name", "keep"}, {"actions", {"keep_main"}}});
  daemon.result("service.start", {{"name", "keep"}});
  const Json kept = wait_running(daemon, "keep");
  const auto keep_pid = kept["pid"].get<pid_t>();
  const Json stray = daemon.result(
      "job.create", {{"spec", process_action("stray", "exec -a " + home + "/stray sleep 300")}});
  const auto stray_id = stray["id"].get<std::uint32_t>();
  const auto stray_pid = wait_phase(daemon, stray_id, "running")["pid"].get<pid_t>();

  // SIGKILL cannot be caught, so the daemon gets no chance to stop its jobs; both processes must
  // outlive it. The expected status is 128 + 9 = 137.
  EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(alive(keep_pid));
  ASSERT_TRUE(alive(stray_pid));
  // The stray job's process ends, and its pid in the store now names a stranger started after it.
  ::kill(stray_pid, SIGKILL);
  ASSERT_TRUE(reaped(stray_pid));
  const pid_t stranger = ::fork();
  // The child must not return into the test code: it either becomes the sleep or leaves through
  // _exit, which skips the exit handlers inherited from the test.
  if (stranger == 0) {
    const std::string name = home + "/stranger";
    ::execl("/bin/sleep", name.c_str(), "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec has happened, the child still carries the command line of the test program, so its
  // new name shows that it is now the sleep.
  ASSERT_TRUE(eventually([&] { return processes_with(home + "/stranger").size() == 1; }));
  // The recorded start is moved back by 60000 as well, so that the stranger is clearly younger
  // than the job and its pid alone cannot pass for the job's process.
  sql(db_path, "UPDATE jobs SET pid = " + std::to_string(stranger) +
                   ", started_at = started_at - 60000 WHERE id = " + std::to_string(stray_id));

  daemon.restart();
  const Json failed = wait_phase(daemon, stray_id, "failed");
  EXPECT_EQ(failed["error"], "long-running process no longer running after supervisor restart");
  EXPECT_FALSE(failed.contains("pid"));
  const Json again = status(daemon, "keep");
  EXPECT_EQ(again["state"], "running") << json::dump(again);
  // The same pid and, below, the same run show that the service was taken over as it was, not
  // started anew.
  EXPECT_EQ(again["pid"], keep_pid);
  EXPECT_EQ(again["current_run_id"], kept["current_run_id"]);
  EXPECT_NE(daemon.log().find("reattaching to running job"), std::string::npos) << daemon.log();

  // A few ticks later the re-attached job is still watched as running, and nothing was added.
  const Json probe_job = daemon.result("job.create", {{"spec", {{"name", "later"}, {"script", "true"}}}});
  // A new job that runs to its end proves that the restarted daemon has gone on working its queue,
  // so the checks that follow do not just see the state right after start-up.
  wait_phase(daemon, probe_job["id"], "succeeded");
  EXPECT_EQ(status(daemon, "keep")["pid"], keep_pid);
  // Still one job for the service: the restart added no second one beside the re-attached one.
  EXPECT_EQ(daemon.result("job.list", {{"filter", {{"service_id", "keep"}}}})["total"], 1);
  EXPECT_TRUE(alive(stranger));

  // The stop at SIGTERM ends the re-attached process, and still not the stranger.
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
  // This process adopted the kept one when the first daemon died, so it has to be the one to reap
  // it; the second daemon was never its parent.
  EXPECT_TRUE(reaped(keep_pid));
  EXPECT_TRUE(alive(stranger));
  // Read from the database file itself, as no daemon is left to ask.
  EXPECT_EQ(sql_text(db_path, "SELECT phase FROM jobs WHERE service_id = 'keep'"), "cancelled");
  ::kill(stranger, SIGKILL);
  // The stranger carries the home folder in its name, so it must have ended before the last check
  // can find no process at all.
  EXPECT_TRUE(reaped(stranger));
  EXPECT_TRUE(processes_with(home).empty());
}

}  // namespace
}  // namespace zelk::test
