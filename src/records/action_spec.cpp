#include "records/action_spec.hpp"

namespace zelk {

using json::field;

const json::Fields<ActionDep>& ActionDep::fields() {
  static const json::Fields<ActionDep> table{
      "ActionDep",
      field("action", &ActionDep::action).required(),
      field("dep_type", &ActionDep::dep_type).required(),
  };
  return table;
}

const json::Fields<KillOther>& KillOther::fields() {
  static const json::Fields<KillOther> table{
      "KillOther",
      field("action", &KillOther::action),
      field("process_filters", &KillOther::process_filters).omit_if_empty(),
      field("port", &KillOther::port).omit_if_empty(),
      field("socket", &KillOther::socket).omit_if_empty(),
  };
  return table;
}

// The optional members without a default in the positional form (dir, description and four of
// the policies) must be given there, as null when absent.
const json::Fields<ActionSpec>& ActionSpec::fields() {
  static const json::Fields<ActionSpec> table{
      "ActionSpec",
      field("name", &ActionSpec::name).required(),
      field("script", &ActionSpec::script).required(),
      field("interpreter", &ActionSpec::interpreter),
      field("dir", &ActionSpec::dir).required_in_array().omit_if_empty(),
      field("env", &ActionSpec::env).omit_if_empty(),
      field("timeout_ms", &ActionSpec::timeout_ms),
      field("depends_on", &ActionSpec::depends_on).omit_if_empty(),
      field("tags", &ActionSpec::tags).omit_if_empty(),
      field("description", &ActionSpec::description).required_in_array().omit_if_empty(),
      field("stop_signal", &ActionSpec::stop_signal),
      field("stop_timeout_ms", &ActionSpec::stop_timeout_ms),
      field("retry_policy", &ActionSpec::retry_policy).required_in_array().omit_if_empty(),
      field("health_checks", &ActionSpec::health_checks).omit_if_empty(),
      field("schedule_policy", &ActionSpec::schedule_policy).required_in_array().omit_if_empty(),
      field("kill_other", &ActionSpec::kill_other).required_in_array().omit_if_empty(),
      field("log_level_max", &ActionSpec::log_level_max),
      field("tty", &ActionSpec::tty),
      field("is_process", &ActionSpec::is_process),
      field("ai_config", &ActionSpec::ai_config).required_in_array().omit_if_empty(),
      field("input_schema", &ActionSpec::input_schema).omit_if_empty(),
  };
  return table;
}

Result<json::StringMap, json::Error> env_map_from_value(const Json& value) {
  return json::read_value<json::StringMap>(value);
}

}  // namespace zelk
