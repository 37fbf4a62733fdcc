#include "records/service.hpp"

namespace zelk {

using json::field;

const json::Fields<DependencyDef>& DependencyDef::fields() {
  static const json::Fields<DependencyDef> table{
      "DependencyDef",
      field("after", &DependencyDef::after),
      field("requires", &DependencyDef::requires_),
      field("wants", &DependencyDef::wants),
      field("conflicts", &DependencyDef::conflicts),
  };
  return table;
}

const json::Fields<ServiceSpec>& ServiceSpec::fields() {
  static const json::Fields<ServiceSpec> table{
      "ServiceSpec",
      field("name", &ServiceSpec::name).required(),
      field("description", &ServiceSpec::description),
      field("status", &ServiceSpec::status),
      field("restart", &ServiceSpec::restart),
      field("class", &ServiceSpec::class_),
      field("critical", &ServiceSpec::critical),
      field("actions", &ServiceSpec::actions),
      field("dependencies", &ServiceSpec::dependencies),
      field("probe", &ServiceSpec::probe).omit_if_empty(),
      field("sockets", &ServiceSpec::sockets).omit_if_empty(),
      field("require_ready", &ServiceSpec::require_ready),
  };
  return table;
}

const json::Fields<ServiceConfig>& ServiceConfig::fields() {
  static const json::Fields<ServiceConfig> table{
      "ServiceConfig",
      field("context_name", &ServiceConfig::context_name).required(),
      field("service", &ServiceConfig::service).required(),
  };
  return table;
}

const json::Fields<DependencyStatus>& DependencyStatus::fields() {
  static const json::Fields<DependencyStatus> table{
      "DependencyStatus",
      field("dep_type", &DependencyStatus::dep_type),
      field("name", &DependencyStatus::name),
      field("satisfied", &DependencyStatus::satisfied),
  };
  return table;
}

std::vector<DependencyStatus> dependency_statuses(const DependencyDef& deps) {
  std::vector<DependencyStatus> out;
  out.reserve(deps.requires_.size() + deps.after.size());
  const auto add = [&](const std::vector<std::string>& names, const char* type) {
    for (const auto& name : names) {
      DependencyStatus& s = out.emplace_back();
      s.dep_type = type;
      s.name = name;
    }
  };
  add(deps.requires_, "requires");
  add(deps.after, "after");
  return out;
}

const json::Fields<ChildProcessInfo>& ChildProcessInfo::fields() {
  static const json::Fields<ChildProcessInfo> table{
      "ChildProcessInfo",
      field("memory_bytes", &ChildProcessInfo::memory_bytes),
      field("name", &ChildProcessInfo::name),
      field("pid", &ChildProcessInfo::pid),
  };
  return table;
}

std::vector<ChildProcessInfo> child_processes(
    const std::vector<std::pair<std::uint32_t, std::string>>& children,
    const std::unordered_map<std::uint32_t, std::uint64_t>& memory_by_pid) {
  std::vector<ChildProcessInfo> out;
  out.reserve(children.size());
  for (const auto& [pid, name] : children) {
    ChildProcessInfo& info = out.emplace_back();
    const auto it = memory_by_pid.find(pid);
    info.memory_bytes = it == memory_by_pid.end() ? 0 : it->second;
    info.name = name;
    info.pid = pid;
  }
  return out;
}

}  // namespace zelk
