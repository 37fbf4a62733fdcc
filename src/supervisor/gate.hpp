// The dependency gate of dispatch: whether a job of a run may start now, must wait for the jobs of
// its run that it depends on, or can never start because a job it requires has failed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "records/job.hpp"

namespace zelk::supervisor {

enum class GateVerdict : std::uint8_t { Dispatch, Wait, Cancel };

struct GateDecision {
  GateVerdict verdict = GateVerdict::Dispatch;
  std::string dep;    // Cancel: the action of the dependency that failed
  std::string error;  // Cancel: the job's error text

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// The job's `depends_on`, in order, against the jobs of its run in ascending id order (the job
// itself among them). A dependency is the first job whose `action` is its name, or, when none is,
// the first whose `action_id` is: so "migrate" finds the job "app.migrate" of a service's run. A
// succeeded job meets it; a failed or cancelled one meets "after" and cancels on "requires"; any
// other phase, or no such job, waits.
GateDecision dependency_gate(const Job& job, std::span<const Job> run_jobs);

}  // namespace zelk::supervisor
