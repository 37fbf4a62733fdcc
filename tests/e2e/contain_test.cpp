// A job's processes live and die with the job: a stop ends what the job forks meanwhile and what
// left its session, a service's job takes its leftovers with it, a stop cut short by the daemon's
// death is finished by the next daemon, and a process that only took a job's pid is never taken
// for the job's.
#include <sys/prctl.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "support/daemon.hpp"
#include "support/stranger.hpp"

namespace zelk::test {
namespace {

using ::testing::IsEmpty;

void set_service(const Daemon& daemon, const std::string& name, const Json& spec) {
  Json process = spec;
  process["is_process"] = true;
  daemon.result("action.set", {{"spec", process}});
  daemon.result("service.set",
                {{"config",
                  {{"context_name", "core"},
                   {"service", {{"name", name}, {"restart", "never"}, {"actions", {spec["name"]}}}}}}});
}

std::uint32_t start_service(const Daemon& daemon, const std::string& name) {
  return daemon.result("service.start", {{"name", name}})["job_id"].get<std::uint32_t>();
}

// Where the daemon holds its jobs by cgroup; elsewhere the tests of what only a cgroup holds skip.
bool held_by_cgroup(const Daemon& daemon) {
  return daemon.log().find("job processes held by cgroup") != std::string::npos;
}

// Whether the daemon holds its jobs as asked: by cgroup as root, and by process group and session
// once it runs as an unprivileged user (which takes root and setpriv to arrange).
bool holds_by(Daemon& daemon, bool by_cgroup) {
  if (!by_cgroup) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return false;
    daemon.stop();
    daemon.run_as(65534, 65534);
    daemon.restart();
  }
  return held_by_cgroup(daemon) == by_cgroup;
}

// A call that may run beside others: `Daemon::call` shares one request file.
std::string call_beside(const Daemon& daemon, const std::string& method, const Json& params) {
  const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  return daemon.curl("-H 'Content-Type: application/json' --data-binary '" + json::dump(request) +
                     "' http://zelk/rpc");
}

// How many of the processes have `text` in their command line.
std::size_t count_with(const std::vector<pid_t>& pids, const std::string& text) {
  std::size_t n = 0;
  for (pid_t pid : pids)
    if (read_proc("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) ++n;
  return n;
}

// A job that forks a thousand children as fast as it can: a stop that reads its members once
// misses those forked after the reading.
TEST(Contain, AStopEndsWhatTheJobForksMeanwhile) {
  Daemon daemon;
  const std::string forker = "i=0; while [ $i -lt 1000 ]; do sleep 7797 & i=$((i+1)); done; wait";
  const auto cancelled = daemon.create_job({{"spec", action(daemon, "cancelled", forker)}});
  const auto stopped = daemon.create_job({{"spec", action(daemon, "stopped", forker)}});
  ASSERT_TRUE(daemon.wait_job(cancelled, {"running"}).is_object());
  ASSERT_TRUE(daemon.wait_job(stopped, {"running"}).is_object());
  std::this_thread::sleep_for(300ms);
  daemon.result("job.cancel", {{"id", cancelled}});
  EXPECT_THAT(daemon.processes("cancelled"), IsEmpty()) << "left by job.cancel";
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
  EXPECT_THAT(daemon.processes("stopped"), IsEmpty()) << "left by the daemon's stop";
}

// A process in a session of its own escapes a stop that goes by group and session, plain or on a
// terminal; so does one in a group of its own after a double fork.
TEST(Contain, AStopEndsWhatLeftTheJobsSession) {
  struct Case {
    std::string name;
    std::string script;
    bool tty;
  };
  const std::vector<Case> cases = {
      {"subshell", "( setsid sleep 7779 & ) ; echo up; sleep 9999", false},
      {"detached", "setsid sleep 7779 & echo up; sleep 9999", false},
      {"regrouped",
       "perl -e 'fork and exit; fork and exit; setpgrp(0, 0); exec \"sleep\", 7779' & echo up; sleep 9999",
       false},
      {"terminal", "( setsid sleep 7779 & ) ; echo up; sleep 9999", true},
  };
  Daemon daemon;
  if (!held_by_cgroup(daemon)) GTEST_SKIP() << "no cgroup: a new session leaves the job";
  for (const Case& c : cases) {
    const auto id = daemon.create_job({{"spec", action(daemon, c.name, c.script, {{"tty", c.tty}})}});
    ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object()) << c.name;
    ASSERT_TRUE(eventually([&] {
      const auto pids = daemon.processes(c.name);
      return count_with(pids, "7779") == 1 && count_with(pids, "9999") >= 1;
    })) << c.name;
    daemon.result("job.cancel", {{"id", id}});
    EXPECT_THAT(daemon.processes(c.name), IsEmpty()) << c.name;
  }
}

// A service whose action starts its server in the background and exits: the server ends with the
// service's job, and a stop has nothing left to end.
TEST(Contain, AServicesServerEndsWithItsJob) {
  Daemon daemon;
  set_service(daemon, "bg", action(daemon, "bg_run", "sleep 7731 >/dev/null 2>&1 & echo up"));
  const auto id = start_service(daemon, "bg");
  ASSERT_TRUE(daemon.wait_job(id).is_object());
  EXPECT_TRUE(eventually([&] { return daemon.processes("bg_run").empty(); }, 5s)) << daemon.log();
  // A one-off job's leftovers stay its user's.
  const auto once =
      daemon.create_job({{"spec", action(daemon, "once", "sleep 7732 >/dev/null 2>&1 & echo up")}});
  ASSERT_TRUE(daemon.wait_job(once).is_object());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(daemon.processes("once").size(), 1u);
}

// Kills the daemon 1 s into a stop of a service and a cancel of a job, both of which ignore
// SIGTERM, and checks what the next daemon makes of them.
void stop_cut_short(Daemon& daemon) {
  const std::string stubborn = "trap '' TERM; echo up; while :; do sleep 0.1; done";
  const Json slow = {{"stop_timeout_ms", 8000}};
  set_service(daemon, "svc", action(daemon, "svc_run", stubborn, slow));
  set_service(daemon, "auto", action(daemon, "auto_run", stubborn, slow));
  const auto svc = start_service(daemon, "svc");
  const auto untouched = start_service(daemon, "auto");
  const auto cancelled = daemon.create_job({{"spec", action(daemon, "cancelled", stubborn, slow)}});
  for (auto id : {svc, untouched, cancelled}) {
    ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object());
    ASSERT_FALSE(daemon.wait_lines(id, 1).empty());
  }
  std::thread stop([&] { (void)call_beside(daemon, "service.stop", {{"name", "svc"}}); });
  std::thread cancel([&] { (void)call_beside(daemon, "job.cancel", {{"id", cancelled}}); });
  std::this_thread::sleep_for(1s);
  const auto stopping = daemon.processes("svc_run");
  ASSERT_FALSE(stopping.empty()) << "the stop ended before the daemon's death";
  ASSERT_FALSE(daemon.processes("cancelled").empty()) << "the cancel ended before the daemon's death";
  daemon.stop(SIGKILL);
  stop.join();
  cancel.join();

  daemon.restart();
  const auto left = [&] {
    std::size_t n = 0;
    for (pid_t pid : daemon.processes("svc_run")) n += std::count(stopping.begin(), stopping.end(), pid);
    return n;
  };
  EXPECT_TRUE(eventually([&] { return left() == 0; }, 10s)) << daemon.log();
  EXPECT_THAT(daemon.processes("cancelled"), IsEmpty());
  // Autostart starts the stopped service again, once; the one nobody stopped runs on, taken on again.
  EXPECT_TRUE(eventually([&] { return count_with(daemon.processes("svc_run"), "trap") == 1; }))
      << daemon.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_with(daemon.processes("svc_run"), "trap"), 1u);
  EXPECT_EQ(count_with(daemon.processes("auto_run"), "trap"), 1u);
  EXPECT_EQ(daemon.result("job.get", {{"id", untouched}})["phase"], "running") << daemon.log();
}

// The daemon is killed in the middle of a stop of a service that ignores SIGTERM: the next daemon
// ends what the stop left, and starts the service once; with cgroups and without them (a daemon of
// an unprivileged user).
TEST(Contain, AStopCutShortByTheDaemonsDeathIsFinishedByTheNext) {
  for (const bool by_cgroup : {true, false}) {
    SCOPED_TRACE(by_cgroup ? "by cgroup" : "by process group and session");
    Daemon daemon;
    if (holds_by(daemon, by_cgroup)) stop_cut_short(daemon);
  }
}

// A job's process ends while no daemon runs and a stranger takes its pid at once, well within the
// job's first seconds: the next daemon does not take the stranger for the job, nor signal it, with
// cgroups and without them (a daemon, and a stranger, of an unprivileged user).
TEST(Contain, AStrangerOnAJobsPidIsNotReattached) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "cannot reap the orphans of the daemon";
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
    GTEST_SKIP() << "cannot choose the next pid: /proc/sys/kernel/ns_last_pid is not writable";
  for (const bool by_cgroup : {true, false}) {
    SCOPED_TRACE(by_cgroup ? "by cgroup" : "by process group and session");
    Daemon daemon;
    if (!holds_by(daemon, by_cgroup)) continue;
    const auto id = daemon.create_job({{"spec", action(daemon, "short", "exec sleep 300")}});
    const auto job = daemon.wait_job(id, {"running"});
    ASSERT_TRUE(job.is_object());
    const auto pid = job["pid"].get<pid_t>();
    daemon.stop(SIGKILL);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);  // an orphan of the killed daemon: the test's own now
    Stranger stranger = by_cgroup ? Stranger() : Stranger(65534);
    if (!stranger.take(pid)) continue;  // other programs took the pid first 200 times

    daemon.restart();
    EXPECT_TRUE(daemon.wait_job(id, {"failed"}, 5s).is_object()) << daemon.log();
    EXPECT_EQ(daemon.log().find("reattaching to running job"), std::string::npos) << daemon.log();
    (void)daemon.call("job.cancel", {{"id", id}});
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_TRUE(stranger.alive()) << "the stranger was signalled";
  }
}

// A daemon that may not make cgroups (here an unprivileged one) says so once, and holds its jobs by
// their process group and session: a stop still ends what the job forked meanwhile in its group,
// and what left its tree.
TEST(Contain, WithoutCgroupsAStopGoesByGroupAndSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  Daemon daemon;
  daemon.stop();
  daemon.run_as(65534, 65534);
  daemon.restart();
  const std::string log = daemon.log();
  ASSERT_NE(log.find("job processes held by process group and session"), std::string::npos) << log;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forker", "i=0; while [ $i -lt 1000 ]; do sleep 7797 & i=$((i+1)); done; wait"},
      {"orphaned", "( sleep 7741 & ) ; echo up; sleep 9999"},
  };
  for (const auto& [name, script] : cases) {
    const auto id = daemon.create_job({{"spec", action(daemon, name, script)}});
    ASSERT_TRUE(daemon.wait_job(id, {"running"}).is_object()) << name;
    ASSERT_TRUE(eventually([&] { return daemon.processes(name).size() >= 2; })) << name;
    std::this_thread::sleep_for(300ms);
    daemon.result("job.cancel", {{"id", id}});
    EXPECT_THAT(daemon.processes(name), IsEmpty()) << name;
  }
}

}  // namespace
}  // namespace zelk::test
