#include "rpc/schedule.hpp"

#include <fmt/format.h>

#include "supervisor/schedule.hpp"
#include "supervisor/scheduled_jobs.hpp"

namespace zelk::rpc {

namespace {

Json schedule_info(const db::Db& db, const std::string& context, const std::string& name,
                   const SchedulePolicy& policy) {
  return Json{{"active_jobs", supervisor::count_active_scheduled_jobs(db, context, name)},
              {"context_name", context},
              {"cron", policy.cron},
              {"end_time", policy.end_time},
              {"interval_ms", policy.interval_ms},
              {"name", name},
              {"nr_of_instances", supervisor::instance_limit(policy)},
              {"start_time", policy.start_time}};
}

}  // namespace

RpcResult handle_schedule_list(const Params& params, AppState& app) {
  ZELK_TRY(actions, app.db->actions.list_with_context(params.string("context")));
  Json list = Json::array();
  for (const auto& [context, action] : actions)
    if (action.schedule_policy && supervisor::has_schedule(*action.schedule_policy))
      list.push_back(schedule_info(*app.db, context, action.name, *action.schedule_policy));
  return list;
}

RpcResult handle_schedule_status(const Params& params, AppState& app) {
  ZELK_TRY(name, params.required_string("name"));
  const std::string context = params.context();
  ZELK_TRY(action, app.db->actions.get(context, name));
  if (!action)
    return unexpected(
        RpcError(code::not_found, fmt::format("action '{}' not found in context '{}'", name, context)));
  if (!action->schedule_policy)
    return unexpected(RpcError::invalid_params(fmt::format("action '{}' has no schedule policy", name)));
  Json status = schedule_info(*app.db, context, name, *action->schedule_policy);
  status["last_run_ms"] = supervisor::last_scheduled_run_ms(*app.db, context, name);
  return status;
}

}  // namespace zelk::rpc
