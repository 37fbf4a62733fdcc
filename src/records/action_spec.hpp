// The definition of an action, with its dependencies on other actions and what is killed before
// it starts. Stored whole in the spec_json columns of actions and of jobs; read from the
// parameters of action.set and job.create. It checks nothing beyond its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "records/action_policies.hpp"
#include "records/enums.hpp"

namespace zelk {

// One dependency of an action on another action (or on a job, named by its id in decimal).
struct ActionDep : json::Record<ActionDep> {
  std::string action;
  ActionDepType dep_type = ActionDepType::After;

  static const json::Fields<ActionDep>& fields();
};

// What to kill before the action starts: processes by name filter, listeners of TCP ports, and
// sockets.
struct KillOther : json::Record<KillOther> {
  std::string action;
  std::vector<std::string> process_filters;
  std::vector<std::uint16_t> port;
  std::vector<std::string> socket;

  static const json::Fields<KillOther>& fields();
};

// "SIGTERM": the stop signal of an action that names none.
constexpr std::string_view default_stop_signal() { return "SIGTERM"; }

// The default record is what missing keys read as, with empty `name` and `script`.
struct ActionSpec : json::Record<ActionSpec> {
  std::string name;
  std::string script;
  Interpreter interpreter = Interpreter::Bash;
  std::optional<std::string> dir;
  json::StringMap env;
  std::uint64_t timeout_ms = 0;  // 0: no time limit
  std::vector<ActionDep> depends_on;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::string stop_signal{default_stop_signal()};
  std::uint64_t stop_timeout_ms = 10000;
  std::optional<RetryPolicy> retry_policy;
  std::vector<HealthCheck> health_checks;
  std::optional<SchedulePolicy> schedule_policy;
  std::optional<KillOther> kill_other;
  std::uint8_t log_level_max = 5;
  bool tty = false;         // runs on a pseudo-terminal
  bool is_process = false;  // long-running: any exit, even with code 0, is a failure
  std::optional<AiConfig> ai_config;
  std::optional<std::string> input_schema;  // a JSON Schema as text, not parsed here

  static const json::Fields<ActionSpec>& fields();
};

// An environment given as a JSON object of strings (also a quick service's environment).
Result<json::StringMap, json::Error> env_map_from_value(const Json& value);

}  // namespace zelk
