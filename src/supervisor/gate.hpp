// The dependency gate of dispatch: whether a job of a run may start now, must wait for the jobs of
// its run that it depends on, or can never start because a job it requires has failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/jobs.hpp"
#include "records/job.hpp"

namespace zelk::supervisor {

enum class GateVerdict : std::uint8_t { Dispatch, Wait, Cancel };

struct GateDecision {
  GateVerdict verdict = GateVerdict::Dispatch;
  std::string dep;    // Cancel: the action of the dependency that failed
  std::string error;  // Cancel: the job's error text
  // Wait: the job of the run that is waited on; absent when no job of the run answers the
  // dependency. Only a change of that job's phase can end the wait: a job that joins the run later
  // is pending, which waits too.
  std::optional<std::uint32_t> blocker;

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

using db::RunMember;

// The jobs of one run in ascending id order, with the first job of each action and of each action
// id found at once, so that gating every job of a large run costs one pass over it.
class RunJobs {
 public:
  explicit RunJobs(std::vector<RunMember> members);

  // The first job whose `action` is `name`, or, when none is, the first whose `action_id` is.
  const RunMember* dependency(const std::string& name) const;
  const RunMember* find(std::uint32_t id) const;
  RunMember* find(std::uint32_t id) { return const_cast<RunMember*>(std::as_const(*this).find(id)); }

 private:
  std::vector<RunMember> members_;
  std::unordered_map<std::string, std::size_t> by_action_;
  std::unordered_map<std::string, std::size_t> by_action_id_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
};

// The job's `depends_on`, in order, against the jobs of its run (the job itself among them). So
// "migrate" finds the job "app.migrate" of a service's run. A succeeded job meets a dependency; a
// failed or cancelled one meets "after" and cancels on "requires"; any other phase, or no such
// job, waits.
GateDecision dependency_gate(std::span<const ActionDep> depends_on, const RunJobs& run);

}  // namespace zelk::supervisor
