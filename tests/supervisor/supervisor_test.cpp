#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "supervisor/fixture.hpp"
#include "supervisor/scheduler.hpp"
#include "support/hung_listener.hpp"
#include "support/log_capture.hpp"

namespace zelk::supervisor::testing {
namespace {

bool started(const BodyLog& log, std::uint32_t id) {
  return std::find(log.started.begin(), log.started.end(), id) != log.started.end();
}

TEST(ArchiveRetention, ReadsWholeDaysAndFallsBackToAWeek) {
  const std::uint64_t week = 604'800'000;
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"0", week},
      {"", week},
      {"-3", week},
      {" 3", week},
      {"3d", week},
      {"+3", 259'200'000},
      {"30", 2'592'000'000},
      {"99999999999999999999", week},
      {"213503982334602", UINT64_MAX},  // more days than milliseconds fit
  };
  for (const auto& [text, ms] : cases) {
    env::set("ZELK_PROC_ARCHIVE_RETENTION_DAYS", text);
    EXPECT_EQ(archive_retention_ms(), ms) << '"' << text << '"';
  }
  env::remove("ZELK_PROC_ARCHIVE_RETENTION_DAYS");
  EXPECT_EQ(archive_retention_ms(), week);
}

using Dispatch = SupervisorTest;

TEST_F(Dispatch, StartsEachJobOnceAndTheTaskRemovesItsEntry) {
  auto sup = make();
  const auto a = add(job("a"));
  const auto b = add(job("b", JobStatus::Retrying));
  const auto done = add(job("c", JobStatus::Succeeded));
  sup->dispatch();
  settle();
  sup->dispatch();  // the tasks are still waiting: not started again
  settle();
  EXPECT_EQ(body_.started, (std::vector<std::uint32_t>{a, b}));
  EXPECT_TRUE(sup->task_handles().contains(a) && sup->task_handles().contains(b));
  EXPECT_FALSE(sup->task_handles().contains(done));

  body_.wait = false;
  const auto quick = add(job("quick"));
  sup->dispatch();
  ASSERT_TRUE(run_until([&] { return started(body_, quick); }));
  EXPECT_FALSE(sup->task_handles().contains(quick));

  sup->abort_task_handles();
  ASSERT_TRUE(run_until([&] { return body_.aborted.size() == 2; }));
  EXPECT_TRUE(sup->task_handles().empty());
}

// A start that ends at once and leaves its job queued, as one whose running save the store refused
// does, changes neither the store nor, in the end, the table of tasks: the next tick starts the job
// again all the same.
TEST_F(Dispatch, AStartThatEndsAtOnceIsTriedAgainOnTheNextTick) {
  Settings fast;
  fast.tick = 5ms;
  auto sup = make(fast);
  body_.wait = false;
  const auto id = add(job("again"));
  asio::co_spawn(rt_.jobs, Supervisor::run(sup), asio::detached);
  EXPECT_TRUE(run_until([&] { return std::count(body_.started.begin(), body_.started.end(), id) >= 3; }, 5s))
      << "started " << body_.started.size() << " times";
  sup->end_loop();
  run_until([] { return false; }, 20ms);
}

// A stop that begins between the pass that starts a job and the job's first step lists the running
// jobs without it: the job is left queued rather than begun behind the stop.
TEST_F(Dispatch, AJobWhoseStartTheStopOvertakesStaysQueued) {
  auto sup = make();
  const auto id = add(job("overtaken"));
  sup->dispatch();
  sup->stop_dispatch();
  settle();
  EXPECT_TRUE(body_.started.empty());
  EXPECT_FALSE(sup->task_handles().contains(id));
  EXPECT_EQ(get(id).phase, JobStatus::Pending);
}

TEST_F(Dispatch, NeitherWhileDrainingNorOnceTheStopHasBegun) {
  Settings fast;
  fast.tick = 5ms;
  auto sup = make(fast);
  add(job("a"));
  sup->stop_dispatch();
  asio::co_spawn(rt_.jobs, Supervisor::run(sup), asio::detached);
  run_until([] { return false; }, 100ms);
  EXPECT_TRUE(body_.started.empty());
  sup->end_loop();
}

TEST_F(Dispatch, AHundredPerPhaseAndTickOldestFirst) {
  auto sup = make();
  std::vector<std::uint32_t> pending;
  std::vector<std::uint32_t> retrying;
  for (int i = 0; i < 150; ++i) {
    pending.push_back(add(job("bulk")));
    if (i % 50 == 0) retrying.push_back(add(job("again", JobStatus::Retrying)));
  }
  // Rows created within one millisecond go by id.
  Job same = job("same");
  same.created_at = 1;
  const auto first = db_->jobs.save(same).value();
  const auto second = db_->jobs.save(same).value();
  pending.insert(pending.begin(), {first, second});
  sup->dispatch();
  settle();
  std::vector<std::uint32_t> expected(pending.begin(), pending.begin() + 100);
  expected.insert(expected.end(), retrying.begin(), retrying.end());
  EXPECT_EQ(body_.started, expected);
  sup->dispatch();  // the hundred with tasks cost nothing
  settle();
  expected.insert(expected.end(), pending.begin() + 100, pending.end());
  EXPECT_EQ(body_.started, expected);
}

TEST_F(Dispatch, JobsHeldBackDoNotStarveTheOneTheyWaitFor) {
  auto sup = make();
  RunRecord run;
  run.name = "r";
  const auto run_id = db_->runs.insert(run).value();
  for (int i = 0; i < 250; ++i) {
    Job waiting = job("waiting");
    waiting.run_id = run_id;
    waiting.spec.depends_on = {{{}, "last", ActionDepType::Requires}};
    add(waiting);
  }
  Job last = job("last");
  last.run_id = run_id;
  const auto last_id = add(last);
  sup->dispatch();
  settle();
  EXPECT_EQ(body_.started, std::vector<std::uint32_t>{last_id});

  // Once the job they wait for has settled and its task ended, they go, a hundred a tick.
  Job done = get(last_id);
  done.phase = JobStatus::Succeeded;
  ASSERT_TRUE(db_->jobs.save(done));
  sup->task_handles().at(last_id).abort();
  ASSERT_TRUE(run_until([&] { return !sup->task_handles().contains(last_id); }));
  sup->dispatch();
  settle();
  EXPECT_EQ(body_.started.size(), 101u);
}

TEST_F(Dispatch, CancelsWhatRequiresAFailedJobAndWaitsOnTheRest) {
  auto sup = make();
  RunRecord run;
  run.name = "r";
  const auto run_id = db_->runs.insert(run).value();
  auto in_run = [&](std::string action, JobStatus phase, std::vector<ActionDep> deps, bool with_run = true) {
    Job j = job(std::move(action), phase);
    if (with_run) j.run_id = run_id;
    j.spec.depends_on = std::move(deps);
    return add(j);
  };
  in_run("build", JobStatus::Failed, {});
  const auto migrate = in_run("app.migrate", JobStatus::Running, {});
  Job service_job = get(migrate);
  service_job.action_id = "migrate";
  ASSERT_TRUE(db_->jobs.save(service_job));
  const auto test = in_run("test", JobStatus::Pending, {{{}, "build", ActionDepType::Requires}});
  const auto deploy = in_run("deploy", JobStatus::Pending, {{{}, "test", ActionDepType::Requires}});
  const auto lint = in_run("lint", JobStatus::Pending, {{{}, "build", ActionDepType::After}});
  const auto serve = in_run("serve", JobStatus::Pending, {{{}, "migrate", ActionDepType::After}});
  const auto loose = in_run("loose", JobStatus::Pending, {{{}, "nothing", ActionDepType::Requires}}, false);

  sup->dispatch();
  settle();
  // Oldest first: test is cancelled before deploy is looked at, which then follows in the same tick.
  EXPECT_EQ(get(test).phase, JobStatus::Cancelled);
  EXPECT_EQ(get(test).error, "dependency 'build' failed or was cancelled");
  EXPECT_NE(get(test).finished_at, 0u);
  EXPECT_EQ(get(deploy).phase, JobStatus::Cancelled);
  EXPECT_EQ(get(deploy).error, "dependency 'test' failed or was cancelled");
  EXPECT_EQ(body_.started, (std::vector<std::uint32_t>{lint, loose}));
  EXPECT_FALSE(started(body_, serve));  // app.migrate, found by its action id, still runs
  sup->dispatch();
  settle();
  EXPECT_FALSE(started(body_, serve));

  // A job that no task of this daemon runs settles in the store alone, which wakes what waits on it.
  Job migrated = get(migrate);
  migrated.phase = JobStatus::Succeeded;
  ASSERT_TRUE(db_->jobs.save(migrated));
  sup->dispatch();
  settle();
  EXPECT_TRUE(started(body_, serve));
}

using Liveness = SupervisorTest;

TEST_F(Liveness, FailsOnlyJobsThatLostTheirProcessAndHaveNoTask) {
  auto sup = make();
  const std::uint32_t live_pid = start_child();
  const std::uint32_t dead_pid = start_child();
  ::kill(static_cast<pid_t>(dead_pid), SIGKILL);
  ASSERT_TRUE(run_until([&] { return !os::pid_alive(dead_pid); }));  // a zombie counts as gone

  auto running = [&](bool is_process, std::optional<std::uint32_t> pid) {
    Job j = job("svc", JobStatus::Running);
    j.is_process = is_process;
    j.pid = pid;
    return add(j);
  };
  const auto gone = running(true, dead_pid);
  const auto no_pid = running(true, std::nullopt);
  // A live process that is not the daemon's own has the number now: the job's is gone.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto taken = running(true, parent);
  const auto alive = running(true, live_pid);
  const auto plain = running(false, dead_pid);
  // A task owns this one: the liveness check leaves it to the task.
  const auto owned = add(job("owned"));
  sup->dispatch();
  ASSERT_TRUE(db_->jobs.update(owned, [&](Job& j) {
    j.phase = JobStatus::Running;
    j.is_process = true;
    j.pid = dead_pid;
    return true;
  }));

  zelk::testing::LogCapture log;
  sup->check_liveness();
  const char* warning = "process job is marked Running but OS process is gone, marking failed";
  EXPECT_EQ(log.count(warning), 4) << log.text();
  EXPECT_EQ(log.count(warning, fmt::format("job_id={} pid=Some({})", gone, dead_pid)), 1) << log.text();
  EXPECT_EQ(log.count(warning, fmt::format("job_id={} pid=Some({})", taken, parent)), 1) << log.text();
  EXPECT_EQ(log.count(warning, fmt::format("job_id={} pid=None", no_pid)), 1) << log.text();
  // Not a process job, but nothing watches it either: it would read as running for ever.
  EXPECT_EQ(log.count(warning, fmt::format("job_id={} pid=Some({})", plain, dead_pid)), 1) << log.text();
  for (const auto id : {gone, no_pid, taken, plain}) {
    const Job j = get(id);
    EXPECT_EQ(j.phase, JobStatus::Failed) << id;
    EXPECT_EQ(j.error, "process no longer running");
    EXPECT_FALSE(j.pid);
    EXPECT_NE(j.finished_at, 0u);
  }
  for (const auto id : {alive, owned}) EXPECT_EQ(get(id).phase, JobStatus::Running) << id;

  // A process that ends changes nothing in the store: the next check still finds it gone.
  ::kill(static_cast<pid_t>(live_pid), SIGKILL);
  ASSERT_TRUE(run_until([&] { return !os::pid_alive(live_pid); }));
  sup->check_liveness();
  EXPECT_EQ(get(alive).phase, JobStatus::Failed);
  EXPECT_EQ(get(owned).phase, JobStatus::Running);
}

using Loop = SupervisorTest;

TEST_F(Loop, DispatchesPurgesAndEndsWhenAsked) {
  Settings fast;
  fast.tick = 10ms;
  fast.purge = 20ms;
  auto sup = make(fast);
  Job old = job("old", JobStatus::Succeeded);
  old.archived = true;  // never finished: purged whatever the retention
  const auto archived = add(old);
  const auto pending = add(job("a"));

  bool ended = false;
  asio::co_spawn(rt_.jobs, Supervisor::run(sup), [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(run_until([&] { return started(body_, pending); }));
  ASSERT_TRUE(run_until([&] { return !db_->jobs.get(archived).value().has_value(); }));
  sup->end_loop();
  ASSERT_TRUE(run_until([&] { return ended; }));
}

TEST_F(Loop, AProbeThatHangsHoldsUpOnlyItsOwnService) {
  zelk::testing::HungListener hung;
  ASSERT_TRUE(hung.hangs());
  auto service = [&](std::string name, ServiceProbeKind kind) {
    ServiceConfig config;
    config.context_name = "core";
    config.service.name = std::move(name);
    config.service.probe = ServiceProbe{};
    config.service.probe->kind = std::move(kind);
    config.service.probe->timeout_ms = 60000;
    ASSERT_TRUE(db_->services.upsert(config));
  };
  TcpProbe tcp;
  tcp.address = hung.address();
  service("a_hangs", tcp);
  OpenRpcSocketProbe refused;
  refused.socket = (home_ / "none.sock").string();
  service("b_refused", refused);
  const std::string canary_path = (home_ / "canary.sock").string();
  asio::local::stream_protocol::acceptor canary(rt_.jobs,
                                                asio::local::stream_protocol::endpoint(canary_path));
  OpenRpcSocketProbe up;
  up.socket = canary_path;
  service("c_canary", up);
  auto state = [&](const char* name) { return sup_->service_states()->get({"core", name}); };
  auto failures = [&](const char* name) -> std::optional<std::uint32_t> {
    auto s = state(name);
    if (!s) return std::nullopt;
    return s->consecutive_failures;
  };

  Settings fast;
  fast.tick = 10ms;
  fast.refresh = 20ms;
  auto sup = make(fast);
  asio::co_spawn(rt_.jobs, Supervisor::run(sup), asio::detached);
  ASSERT_TRUE(run_until([&] { return failures("c_canary") == 0u; }));
  // Each service goes on at its own period while the hung probe, which has left no entry yet, waits.
  ASSERT_TRUE(run_until([&] { return failures("b_refused") >= 3u; }));
  canary.close();
  std::filesystem::remove(canary_path);
  ASSERT_TRUE(run_until([&] { return failures("c_canary") >= 1u; }));
  EXPECT_EQ(state("c_canary")->last_error,
            "Connect(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // The ticks go on: jobs start, one after another.
  for (int i = 0; i < 3; ++i) {
    const auto id = add(job("meanwhile"));
    ASSERT_TRUE(run_until([&] { return started(body_, id); }));
  }
  EXPECT_FALSE(failures("a_hangs"));
  sup->end_loop();
}

TEST_F(Loop, TenThousandHeldJobsLeaveTheTicksTheirPeriod) {
  RunRecord run;
  run.name = "r";
  const auto run_id = db_->runs.insert(run).value();
  Job first = job("first");
  first.run_id = run_id;
  const auto first_id = add(first);
  // Written in one statement: ten thousand commits would take the test's time.
  ActionSpec waiting;
  waiting.depends_on = {{{}, "first", ActionDepType::Requires}};
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "zelk_proc.db").c_str(), &raw), SQLITE_OK);
  const std::string insert = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO jobs (action, spec_json, phase, created_at, run_id) "
      "SELECT 'waiting', '{}', 'pending', {} + i, {} FROM n",
      waiting.to_json(), now_ms() - 20000, run_id);
  ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  Settings fast;
  fast.tick = 50ms;
  auto sup = make(fast);
  asio::co_spawn(rt_.jobs, Supervisor::run(sup), asio::detached);
  ASSERT_TRUE(run_until([&] { return started(body_, first_id); }, 60s));
  run_until([] { return false; }, 200ms);  // the waiting jobs are gated once

  // An interval of one tick on the same loop, each of whose jobs dispatch must start.
  ActionSpec every;
  every.name = "every";
  every.script = "true";
  every.schedule_policy = SchedulePolicy{};
  every.schedule_policy->interval_ms = 50;
  every.schedule_policy->nr_of_instances = 255;
  ASSERT_TRUE(db_->actions.upsert("core", every));
  scheduler::Settings schedule;
  schedule.period = 50ms;
  asio::co_spawn(rt_.jobs, scheduler::run(db_, schedule), asio::detached);
  run_until([] { return false; }, 3s);

  // 60 fired and started in 3 s; ticks that read every waiting job get a handful. None of the
  // waiting jobs starts.
  JobFilter scheduled;
  scheduled.tag = "scheduled";
  scheduled.limit = 1000;
  const auto fired = db_->jobs.list(scheduled).value().jobs;
  EXPECT_GE(fired.size(), 25u);
  const auto unstarted =
      std::count_if(fired.begin(), fired.end(), [&](const JobSummary& j) { return !started(body_, j.id); });
  EXPECT_LE(unstarted, 2);
  EXPECT_EQ(body_.started.size(), fired.size() - static_cast<std::size_t>(unstarted) + 1);
  sup->end_loop();
  rt_.jobs.stop();
}

TEST_F(Loop, RunsJobsInTheExecutorByDefault) {
  Settings fast;
  fast.tick = 10ms;
  sup_ = std::make_shared<Supervisor>(db_, std::make_shared<logs::LogBatcher>(db_->logger), rt_, fast);
  Job j = job("build");
  j.spec.interpreter = Interpreter::Sh;
  j.spec.script = "exit 3";
  const auto id = add(j);
  asio::co_spawn(rt_.jobs, Supervisor::run(sup_), asio::detached);
  ASSERT_TRUE(run_until([&] { return get(id).phase == JobStatus::Failed; }));
  EXPECT_EQ(get(id).exit_code, 3);
  EXPECT_TRUE(run_until([&] { return sup_->task_handles().empty(); }));
  sup_->end_loop();
}

}  // namespace
}  // namespace zelk::supervisor::testing
