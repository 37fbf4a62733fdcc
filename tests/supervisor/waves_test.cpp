/*
 * Checks how running jobs are split into ordered shutdown waves, and how a job's record becomes
 * the input of that split. Two builders make jobs and service configs, shutdown_waves turns them
 * into a plan, and the plan is reduced to job ids for comparison with a table. The stop settings,
 * which that reduction drops, are compared in a test of their own.
 */
#include "supervisor/waves.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::supervisor {
namespace {

// The pid and timeout are derived from the id, so settings swapped between two jobs show up: id 2
// gives pid 1002 and 200 ms.
RunningJob running(std::uint32_t id, std::string action, std::optional<std::string> service_id = std::nullopt,
                   std::string context = "core") {
  RunningJob j;
  j.job_id = id;
  j.pid = 1000 + id;
  j.action = std::move(action);
  j.service_id = std::move(service_id);
  j.context_name = std::move(context);
  j.stop_signal = "SIGTERM";
  j.stop_timeout_ms = 100 * id;
  return j;
}

// The default context equals the one running() uses, so a case has to name a context only when the
// two should differ.
ServiceConfig service(std::string name, std::vector<std::string> requires_list = {},
                      std::vector<std::string> after = {}, std::string context = "core") {
  ServiceConfig s;
  s.context_name = std::move(context);
  s.service.name = std::move(name);
  s.service.dependencies.requires_ = std::move(requires_list);
  s.service.dependencies.after = std::move(after);
  return s;
}

// The job ids of every wave.
std::vector<std::vector<std::uint32_t>> ids(const StopPlan& plan) {
  // Order is kept both between and within waves, so {{2, 3}, {1}} does not match {{3, 2}, {1}}.
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& wave : plan.waves) {
    auto& w = out.emplace_back();
    for (const auto& t : wave) w.push_back(t.job_id);
  }
  return out;
}

using Waves = std::vector<std::vector<std::uint32_t>>;

TEST(ShutdownWaves, DependentsStopBeforeWhatTheyNeed) {
  struct Case {
    const char* name;
    std::vector<RunningJob> jobs;
    std::vector<ServiceConfig> services;
    Waves waves;
    // Comes last with a default, so cases without a cycle can leave it out.
    std::size_t cycle_groups = 0;
  };
  // In the chain, web needs cache and db, and cache needs db, so web (3) stops first, then cache
  // (2), then db (1). The x and y case expects 2 for its single cycle: the count is of the groups
  // caught in it, not of cycles.
  const std::vector<Case> cases = {
      {"a job whose action is the service's name",
       {running(1, "db"), running(2, "web")},
       {service("db"), service("web", {"db"})},
       {{2}, {1}}},
      {"jobs of a service by their service id, several sharing one key",
       {running(1, "db.main", "db"), running(2, "app.server", "app"), running(3, "app.worker", "app")},
       {service("db"), service("app", {}, {"db"})},
       {{2, 3}, {1}}},
      {"a chain, with a job of no service in the first wave",
       {running(1, "db"), running(2, "cache"), running(3, "web"), running(4, "adhoc")},
       {service("db"), service("cache", {"db"}), service("web", {"cache", "db"}, {"cache"})},
       {{3, 4}, {2}, {1}}},
      {"a dependency that does not run, or lives in another context, orders nothing",
       {running(1, "db", std::nullopt, "other"), running(2, "web")},
       {service("db", {}, {}, "other"), service("db"), service("web", {"db", "queue"})},
       {{1, 2}}},
      {"a service that requires itself",
       {running(1, "db"), running(2, "web")},
       {service("db", {"db"}), service("web")},
       {{2}, {1}},
       1},
      {"two services that require each other",
       {running(1, "x"), running(2, "y"), running(3, "z")},
       {service("x", {"y"}), service("y", {"x"}), service("z")},
       {{3}, {1, 2}},
       2},
      {"no services at all", {running(1, "a"), running(2, "a")}, {}, {{1, 2}}},
  };
  for (const Case& c : cases) {
    const StopPlan plan = shutdown_waves(c.jobs, c.services);
    EXPECT_EQ(ids(plan), c.waves) << c.name;
    EXPECT_EQ(plan.cycle_groups, c.cycle_groups) << c.name;
  }
}

TEST(ShutdownWaves, EveryJobKeepsItsOwnStopSettings) {
  std::vector<RunningJob> jobs = {running(1, "app.a", "app"), running(2, "app.b", "app")};
  jobs[1].stop_signal = "SIGINT";
  const StopPlan plan = shutdown_waves(jobs, std::vector<ServiceConfig>{service("app")});
  // Fatal on a mismatch, because the next line indexes the first wave.
  ASSERT_EQ(plan.waves.size(), 1u);
  EXPECT_EQ(plan.waves[0], (std::vector<StopTarget>{{1, 1001, "SIGTERM", 100}, {2, 1002, "SIGINT", 200}}));
}

TEST(RunningJob, TakesTheStopSettingsAndKillRulesOfItsSpec) {
  Job job;
  job.id = 7;
  job.pid = 4242;
  job.action = "web";
  job.service_id = "web";
  job.spec.stop_signal = "SIGINT";
  job.spec.stop_timeout_ms = 1500;
  // Converted before kill_other is set, to cover a spec without kill rules.
  EXPECT_TRUE(RunningJob::from_job(job).ports.empty());
  // The optional must hold a value before its members are assigned through the arrow.
  job.spec.kill_other.emplace();
  job.spec.kill_other->port = {8080, 9090};
  job.spec.kill_other->process_filters = {"node*"};
  const RunningJob r = RunningJob::from_job(job);
  EXPECT_EQ(r.pid, 4242u);
  EXPECT_EQ(r.stop_signal, "SIGINT");
  EXPECT_EQ(r.stop_timeout_ms, 1500u);
  EXPECT_EQ(r.ports, (std::vector<std::uint16_t>{8080, 9090}));
  EXPECT_EQ(r.process_filters, std::vector<std::string>{"node*"});
}

}  // namespace
}  // namespace zelk::supervisor
