// A service: a named group of actions that the supervisor keeps in a wanted state, as stored in
// the services table and exchanged by the service methods; and the result objects that the service
// methods build from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "records/enums.hpp"
#include "records/service_probe.hpp"

namespace zelk {

// Names of services of the same context, by kind of dependency.
struct DependencyDef : json::Record<DependencyDef> {
  std::vector<std::string> after;
  std::vector<std::string> requires_;
  std::vector<std::string> wants;
  std::vector<std::string> conflicts;

  static const json::Fields<DependencyDef>& fields();
};

struct ServiceSpec : json::Record<ServiceSpec> {
  std::string name;
  std::string description;
  ServiceWantedStatus status = ServiceWantedStatus::Start;
  RestartPolicy restart = RestartPolicy::OnFailure;
  ServiceClass class_ = ServiceClass::User;
  bool critical = false;
  std::vector<std::string> actions;  // in order
  DependencyDef dependencies;
  std::optional<ServiceProbe> probe;
  std::vector<std::string> sockets;  // relative to the service's own socket folder
  bool require_ready = false;        // running only once ready

  static const json::Fields<ServiceSpec>& fields();
};

// Both members are required: the context has no default here.
struct ServiceConfig : json::Record<ServiceConfig> {
  std::string context_name;
  ServiceSpec service;

  static const json::Fields<ServiceConfig>& fields();
};

// One dependency of a service in the service.status_full answer. Only written.
struct DependencyStatus : json::Record<DependencyStatus> {
  std::string dep_type;  // "requires" or "after"
  std::string name;
  bool satisfied = true;

  static const json::Fields<DependencyStatus>& fields();
};

// The `requires` names, then the `after` names, each in order; `wants` and `conflicts` give none.
std::vector<DependencyStatus> dependency_statuses(const DependencyDef& deps);

// One child process in the service.children answer. Only written.
struct ChildProcessInfo : json::Record<ChildProcessInfo> {
  std::uint64_t memory_bytes = 0;
  std::string name;
  std::uint32_t pid = 0;

  static const json::Fields<ChildProcessInfo>& fields();
};

// One entry per (pid, name) child, in order; a pid without a sample has 0 bytes.
std::vector<ChildProcessInfo> child_processes(
    const std::vector<std::pair<std::uint32_t, std::string>>& children,
    const std::unordered_map<std::uint32_t, std::uint64_t>& memory_by_pid);

}  // namespace zelk
