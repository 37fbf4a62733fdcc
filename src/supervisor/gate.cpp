#include "supervisor/gate.hpp"

#include <algorithm>

namespace zelk::supervisor {

namespace {

const Job* find_dependency(std::span<const Job> run_jobs, const std::string& action) {
  auto by_action =
      std::find_if(run_jobs.begin(), run_jobs.end(), [&](const Job& j) { return j.action == action; });
  if (by_action != run_jobs.end()) return &*by_action;
  auto by_id =
      std::find_if(run_jobs.begin(), run_jobs.end(), [&](const Job& j) { return j.action_id == action; });
  return by_id != run_jobs.end() ? &*by_id : nullptr;
}

}  // namespace

GateDecision dependency_gate(const Job& job, std::span<const Job> run_jobs) {
  for (const ActionDep& dep : job.spec.depends_on) {
    const Job* found = find_dependency(run_jobs, dep.action);
    if (!found) return {GateVerdict::Wait, {}, {}};
    switch (found->phase) {
      case JobStatus::Succeeded: continue;
      case JobStatus::Failed:
      case JobStatus::Cancelled:
        if (dep.dep_type == ActionDepType::After) continue;
        return {GateVerdict::Cancel, dep.action, "dependency '" + dep.action + "' failed or was cancelled"};
      case JobStatus::Pending:
      case JobStatus::Waiting:
      case JobStatus::Running:
      case JobStatus::Retrying: return {GateVerdict::Wait, {}, {}};
    }
  }
  return {};
}

}  // namespace zelk::supervisor
