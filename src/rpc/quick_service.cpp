#include "rpc/quick_service.hpp"

#include <fmt/format.h>

#include "rpc/service.hpp"
#include "rpc/service_query.hpp"

namespace zelk::rpc {

namespace {

std::string action_name(const std::string& service) { return service + "_action"; }

bool is_quick_service(const ServiceSpec& spec) {
  return spec.actions.size() == 1 && spec.actions.front() == action_name(spec.name);
}

// The environment when every member is a string; one member of another type empties it.
json::StringMap string_map(const Json* value) {
  json::StringMap env;
  if (!value || !value->is_object()) return env;
  for (const auto& [key, member] : value->items()) {
    if (!member.is_string()) return {};
    env.emplace(key, member.get<std::string>());
  }
  return env;
}

ActionSpec quick_action(const Params& params, const std::string& name, const std::string& cmd) {
  ActionSpec action;
  action.name = action_name(name);
  action.script = cmd;
  if (auto text = params.string("interpreter"))
    action.interpreter = json::enum_lookup<Interpreter>(*text).value_or(Interpreter::Bash);
  action.dir = params.string("dir");
  action.env = string_map(params.member("env"));
  action.timeout_ms = params.unsigned_integer("timeout_ms").value_or(0);
  action.stop_signal = params.string_or("stop_signal", default_stop_signal());
  action.stop_timeout_ms = params.unsigned_integer("stop_timeout_ms").value_or(10000);
  action.description = params.string("description");
  return action;
}

ServiceConfig quick_config(const Params& params, const std::string& context, const std::string& name) {
  ServiceConfig config;
  config.context_name = context;
  config.service.name = name;
  config.service.description = params.string_or("description", "");
  config.service.actions = {action_name(name)};
  if (const Json* deps = params.member("depends_on"))
    if (auto read = DependencyDef::from_value(*deps)) config.service.dependencies = std::move(*read);
  return config;
}

Json quick_info(const ServiceConfig& config, const ActionSpec& action) {
  return Json{{"action_name", action_name(config.service.name)},
              {"cmd", action.script},
              {"context", config.context_name},
              {"depends_on", to_result(config.service.dependencies)},
              {"description", action.description.value_or("")},
              {"dir", action.dir.value_or("")},
              {"env", to_result(action.env)},
              {"interpreter", json::enum_name(action.interpreter)},
              {"name", config.service.name},
              {"stop_signal", action.stop_signal},
              {"stop_timeout_ms", action.stop_timeout_ms},
              {"timeout_ms", action.timeout_ms}};
}

RpcError quick_not_found(const std::string& name) {
  return {code::not_found, fmt::format("quick service '{}' not found", name)};
}

}  // namespace

RpcResult handle_quick_service_set(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  ZELK_TRY(cmd, params.required_string("cmd"));
  ZELK_CHECK(app.db->actions.upsert(context, quick_action(params, name, cmd)));
  ZELK_CHECK(app.db->services.upsert(quick_config(params, context, name)));
  return Json{{"ok", true}};
}

RpcResult handle_quick_service_get(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  ZELK_TRY(config, app.db->services.get(context, name));
  if (!config) return unexpected(quick_not_found(name));
  if (!is_quick_service(config->service))
    return unexpected(RpcError(code::not_found, fmt::format("'{}' is not a quick service", name)));
  const std::string action = action_name(name);
  ZELK_TRY(spec, app.db->actions.get(context, action));
  if (!spec) return unexpected(RpcError(code::not_found, fmt::format("action '{}' not found", action)));
  return quick_info(*config, *spec);
}

RpcResult handle_quick_service_list(const Params& params, AppState& app) {
  ZELK_TRY(services, app.db->services.list(params.string("context")));
  Json value = Json::array();
  for (const auto& config : services) {
    if (!is_quick_service(config.service)) continue;
    auto spec = app.db->actions.get(config.context_name, action_name(config.service.name));
    if (spec && *spec) value.push_back(quick_info(config, **spec));
  }
  return Json{{"value", std::move(value)}};
}

RpcResult handle_quick_service_delete(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  (void)app.db->actions.remove(context, action_name(name));
  ZELK_TRY(deleted, app.db->services.remove(context, name));
  if (!deleted) return unexpected(quick_not_found(name));
  return Json{{"ok", true}};
}

boost::asio::awaitable<RpcResult> handle_quick_service_start(const Params& params, AppState& app) {
  return handle_service_start(params, app);
}

boost::asio::awaitable<RpcResult> handle_quick_service_stop(const Params& params, AppState& app) {
  return handle_service_stop(params, app);
}

RpcResult handle_quick_service_status(const Params& params, AppState& app) {
  return handle_service_status(params, app);
}

}  // namespace zelk::rpc
