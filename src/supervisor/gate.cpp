/*
 * Indexes the jobs of one run by position in a vector and answers from those indexes whether a
 * job's dependencies let it start. The maps hold positions, not pointers, so `members_` must keep
 * its order and size once built. The gate stops at the first unmet dependency.
 */
#include "supervisor/gate.hpp"

namespace zelk::supervisor {

RunJobs::RunJobs(std::vector<RunMember> members) : members_(std::move(members)) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const RunMember& m = members_[i];
    // try_emplace keeps the entry already there, so with duplicates the earliest member wins.
    by_action_.try_emplace(m.action, i);
    if (m.action_id) by_action_id_.try_emplace(*m.action_id, i);
    by_id_.try_emplace(m.id, i);
  }
}

const RunMember* RunJobs::dependency(const std::string& name) const {
  if (auto it = by_action_.find(name); it != by_action_.end()) return &members_[it->second];
  if (auto it = by_action_id_.find(name); it != by_action_id_.end()) return &members_[it->second];
  return nullptr;
}

const RunMember* RunJobs::find(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it != by_id_.end() ? &members_[it->second] : nullptr;
}

GateDecision dependency_gate(std::span<const ActionDep> depends_on, const RunJobs& run) {
  for (const ActionDep& dep : depends_on) {
    const RunMember* found = run.dependency(dep.action);
    if (!found) return {GateVerdict::Wait, {}, {}, std::nullopt};
    switch (found->phase) {
      case JobStatus::Succeeded: continue;
      case JobStatus::Failed:
      case JobStatus::Cancelled:
        // An earlier wait hides a later cancel: with a running first dependency and a failed
        // required second, the verdict is Wait.
        if (dep.dep_type == ActionDepType::After) continue;
        return {GateVerdict::Cancel, dep.action, "dependency '" + dep.action + "' failed or was cancelled",
                std::nullopt};
      case JobStatus::Pending:
      case JobStatus::Waiting:
      case JobStatus::Running:
      case JobStatus::Retrying: return {GateVerdict::Wait, {}, {}, found->id};
    }
  }
  return {};
}

}  // namespace zelk::supervisor
