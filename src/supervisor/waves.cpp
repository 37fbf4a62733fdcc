/*
 * Builds the stop order by peeling a dependency graph from its dependents inward. Jobs are first
 * folded into groups, then the edges between groups are counted, and groups whose count is zero
 * leave wave by wave, each lowering the counts of the groups it depends on. Groups refer to jobs
 * and to each other by index, so neither list may be reordered before the plan is complete.
 */
#include "supervisor/waves.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zelk::supervisor {

RunningJob RunningJob::from_job(const Job& job) {
  RunningJob r;
  r.action = job.action;
  r.context_name = job.context_name;
  r.service_id = job.service_id;
  r.stop_signal = job.spec.stop_signal;
  if (job.spec.kill_other) {
    r.ports = job.spec.kill_other->port;
    r.process_filters = job.spec.kill_other->process_filters;
  }
  r.stop_timeout_ms = job.spec.stop_timeout_ms;
  r.job_id = job.id;
  // A job without a pid comes out as 0 instead of failing here, so the precondition is the
  // caller's to keep.
  r.pid = job.pid.value_or(0);
  return r;
}

namespace {

// The separator is always written, so a key is never empty; shutdown_waves relies on that to let
// an empty key mean "no service".
std::string key_of(std::string_view context, std::string_view name) {
  std::string key;
  key.reserve(context.size() + 1 + name.size());
  key.append(context).append(":").append(name);
  return key;
}

struct Group {
  std::vector<std::size_t> jobs;        // indexes into the job list
  std::vector<std::size_t> depends_on;  // indexes of groups
  std::size_t dependents = 0;           // running groups not yet stopped that depend on this one
  bool placed = false;
};

}  // namespace

StopPlan shutdown_waves(std::span<const RunningJob> jobs, std::span<const ServiceConfig> services) {
  std::unordered_map<std::string, const ServiceConfig*> service_by_key;
  for (const auto& s : services) service_by_key.emplace(key_of(s.context_name, s.service.name), &s);

  // Groups in the order of their first job; a group keyed by a service key stands for that service.
  std::vector<Group> groups;
  std::vector<const ServiceConfig*> group_service;
  std::unordered_map<std::string, std::size_t> group_by_key;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const RunningJob& job = jobs[i];
    std::string key;
    // A `service_id` that matches no configured service does not end the search: the action is
    // tried next.
    if (job.service_id && service_by_key.contains(key_of(job.context_name, *job.service_id))) {
      key = key_of(job.context_name, *job.service_id);
    } else if (service_by_key.contains(key_of(job.context_name, job.action))) {
      key = key_of(job.context_name, job.action);
    }
    if (key.empty()) {
      groups.push_back({{i}, {}, 0, false});
      group_service.push_back(nullptr);
      continue;
    }
    // The index is taken before the group is pushed, so it is the new group's own. `group_service`
    // must grow in step with `groups`.
    auto [it, fresh] = group_by_key.emplace(key, groups.size());
    if (fresh) {
      groups.push_back({});
      group_service.push_back(service_by_key.at(key));
    }
    groups[it->second].jobs.push_back(i);
  }

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const ServiceConfig* service = group_service[g];
    if (!service) continue;
    // A service named in both lists gives one edge. One that names itself gets a count that never
    // reaches zero, and so ends in the last wave.
    std::unordered_set<std::size_t> seen;
    auto add = [&](const std::string& name) {
      auto dep = group_by_key.find(key_of(service->context_name, name));
      if (dep == group_by_key.end() || !seen.insert(dep->second).second) return;
      groups[g].depends_on.push_back(dep->second);
      ++groups[dep->second].dependents;
    };
    for (const auto& name : service->service.dependencies.requires_) add(name);
    for (const auto& name : service->service.dependencies.after) add(name);
  }

  auto targets_of = [&](const std::vector<std::size_t>& wave) {
    std::vector<StopTarget> targets;
    for (std::size_t g : wave) {
      for (std::size_t i : groups[g].jobs) {
        const RunningJob& job = jobs[i];
        targets.push_back({job.job_id, job.pid, job.stop_signal, job.stop_timeout_ms});
      }
    }
    return targets;
  };

  StopPlan plan;
  std::vector<std::size_t> wave;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].dependents == 0) wave.push_back(g);
  }
  while (!wave.empty()) {
    std::vector<std::size_t> next;
    for (std::size_t g : wave) groups[g].placed = true;
    for (std::size_t g : wave) {
      for (std::size_t dep : groups[g].depends_on) {
        // If web and api both depend on db, db starts at 2; the first wave takes it to 1 and then
        // 0, which puts db in the second.
        if (--groups[dep].dependents == 0 && !groups[dep].placed) next.push_back(dep);
      }
    }
    plan.waves.push_back(targets_of(wave));
    // Keep the job order inside a wave, whatever order the dependents were reached in.
    std::sort(next.begin(), next.end());
    wave = std::move(next);
  }

  // This also catches what a cycle depends on: if a and b need each other and a needs c, all three
  // are held.
  std::vector<std::size_t> held;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].placed) held.push_back(g);
  }
  if (!held.empty()) {
    plan.cycle_groups = held.size();
    plan.waves.push_back(targets_of(held));
  }
  return plan;
}

}  // namespace zelk::supervisor
