/*
 * Rows of dependencies and sibling jobs check how the dependency gate rules on a pending job:
 * dispatch it, let it wait or cancel it. The loop turns the siblings into members of a run, with
 * ids counted from 1, and appends the gated job itself as the last member. It then compares the
 * verdict and the details that belong to it, which are the dependency's name and an error for a
 * cancel and the blocking job's id for a wait.
 */
#include "supervisor/gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::supervisor {
namespace {

struct Sibling {
  std::string action;
  JobStatus phase;
  std::string action_id;  // empty: none
};

struct Case {
  const char* name;
  // The order matters: a running first dependency yields a wait even if a later one has already
  // failed.
  std::vector<ActionDep> deps;
  std::vector<Sibling> run;  // ids 1, 2, ... in this order; the gated job comes last
  GateVerdict verdict;
  // Stays empty for a dispatch, and for a wait where no job in the run matches the dependency.
  std::string dep = {};  // Cancel: the dependency named; Wait: the id of the job waited on, if any
};

ActionDep after(std::string action) { return {{}, std::move(action), ActionDepType::After}; }
// The underscore is needed because `requires` is a keyword since C++20.
ActionDep requires_(std::string action) { return {{}, std::move(action), ActionDepType::Requires}; }

constexpr auto S = JobStatus::Succeeded;
constexpr auto F = JobStatus::Failed;
constexpr auto C = JobStatus::Cancelled;
constexpr auto R = JobStatus::Running;
constexpr auto P = JobStatus::Pending;
constexpr auto T = JobStatus::Retrying;

// An After dependency is met by a failed or cancelled job too, while Requires turns both into a
// cancel. Retrying counts as not finished. A dependency without any job waits instead of passing.
// When two jobs carry the same action, the lower id decides: build 1 failed and build 2 succeeded
// still gives a cancel.
TEST(DependencyGate, DecidesFromTheJobsOfTheRun) {
  const std::vector<Case> cases = {
      {"no dependencies", {}, {}, GateVerdict::Dispatch},
      {"succeeded", {requires_("build")}, {{"build", S, ""}}, GateVerdict::Dispatch},
      {"no job for it", {after("build")}, {{"lint", S, ""}}, GateVerdict::Wait},
      {"still running", {after("build")}, {{"build", R, ""}}, GateVerdict::Wait, "1"},
      {"still pending", {requires_("build")}, {{"build", P, ""}}, GateVerdict::Wait, "1"},
      {"retrying", {requires_("build")}, {{"build", T, ""}}, GateVerdict::Wait, "1"},
      {"after a failure", {after("build")}, {{"build", F, ""}}, GateVerdict::Dispatch},
      {"after a cancellation", {after("build")}, {{"build", C, ""}}, GateVerdict::Dispatch},
      {"requires a failure", {requires_("build")}, {{"build", F, ""}}, GateVerdict::Cancel, "build"},
      {"requires a cancellation", {requires_("build")}, {{"build", C, ""}}, GateVerdict::Cancel, "build"},
      {"an earlier dependency still running holds the cancel back",
       {after("a"), requires_("b")},
       {{"a", R, ""}, {"b", F, ""}},
       GateVerdict::Wait,
       "1"},
      {"once it is done the failed one cancels",
       {after("a"), requires_("b")},
       {{"a", C, ""}, {"b", F, ""}},
       GateVerdict::Cancel,
       "b"},
      {"the lower id decides",
       {requires_("build")},
       {{"build", F, ""}, {"build", S, ""}},
       GateVerdict::Cancel,
       "build"},
      {"a bare action name finds a service's job by its action id",
       {requires_("migrate")},
       {{"app.migrate", S, "migrate"}},
       GateVerdict::Dispatch},
      {"an action of that name comes before an action id",
       {requires_("migrate")},
       {{"app.migrate", F, "migrate"}, {"migrate", S, ""}},
       GateVerdict::Dispatch},
      {"the job itself takes part in the search", {after("self")}, {}, GateVerdict::Wait, "1"},
  };
  for (const Case& c : cases) {
    std::vector<RunMember> run;
    for (const Sibling& s : c.run) {
      RunMember m{static_cast<std::uint32_t>(run.size() + 1), 0, s.action, std::nullopt, s.phase};
      if (!s.action_id.empty()) m.action_id = s.action_id;
      run.push_back(m);
    }
    // With no siblings this job gets id 1, the blocker expected by the row whose dependency is
    // "self".
    run.push_back({static_cast<std::uint32_t>(run.size() + 1), 0, "self", std::nullopt, JobStatus::Pending});

    const GateDecision d = dependency_gate(c.deps, RunJobs(run));
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    if (c.verdict == GateVerdict::Cancel) {
      EXPECT_EQ(d.dep, c.dep) << c.name;
      EXPECT_EQ(d.error, "dependency '" + c.dep + "' failed or was cancelled") << c.name;
    } else {
      // A wait must not fill in the dependency's name, and a dispatch must carry neither a name
      // nor a blocker, so a detail left over from another verdict fails the row.
      EXPECT_EQ(d.dep, "") << c.name;
      const auto blocker = d.blocker ? std::to_string(*d.blocker) : "";
      EXPECT_EQ(blocker, c.verdict == GateVerdict::Wait ? c.dep : "") << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::supervisor
