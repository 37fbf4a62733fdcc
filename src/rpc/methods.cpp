// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/dispatch.hpp"
#include "rpc/quick_service.hpp"
#include "rpc/run.hpp"
#include "rpc/schedule.hpp"
#include "rpc/service.hpp"
#include "rpc/service_query.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  // Cancelling a job waits for its process tree to end, so every method that may cancel waits.
  const std::vector<std::string_view> name_context{"name", "context"};
  const std::vector<std::string_view> id{"id"};
  static const MethodTable table{{
      {"rpc.discover", handle_rpc_discover},
      {"system.ping", handle_ping},
      {"ping", handle_ping},
      {"system.shutdown", handle_system_shutdown, {"force"}},
      {"system.reboot", handle_system_reboot},
      {"service.set", handle_service_set, {"config"}},
      {"service.get", handle_service_get, name_context},
      {"service.delete", handle_service_delete, name_context},
      {"service.list", handle_service_list, {"context"}},
      {"service.list_full", handle_service_list_full, {"context"}},
      {"service.start", handle_service_start, name_context, Waits::Yes},
      {"service.stop", handle_service_stop, name_context, Waits::Yes},
      {"service.restart", handle_service_restart, name_context, Waits::Yes},
      {"service.kill", handle_service_kill, {"name", "signal", "context"}, Waits::Yes},
      {"service.status", handle_service_status, name_context},
      {"service.status_full", handle_service_status_full, name_context},
      {"service.stats", handle_service_stats, name_context},
      {"service.children", handle_service_children, name_context},
      {"service.is_running", handle_service_is_running, name_context},
      {"service.why", handle_service_why, name_context},
      {"service.tree", handle_service_tree},
      {"service.start_all", handle_service_start_all},
      {"service.stop_all", handle_service_stop_all, {}, Waits::Yes},
      {"service.reset_failed", handle_service_reset_failed, {}, Waits::Yes},
      {"run.create", handle_run_create, {"context", "dependencies"}},
      {"run.get", handle_run_get, id},
      {"run.update", handle_run_update, {"id", "status", "started_at", "finished_at"}},
      {"run.delete", handle_run_delete, id, Waits::Yes},
      {"run.list", handle_run_list, {"context", "limit"}},
      {"run.add_job", handle_run_add_job, {"id", "job_id"}},
      {"run.get_jobs", handle_run_get_jobs, id},
      {"run.create_with_jobs", handle_run_create_with_jobs},
      {"schedule.list", handle_schedule_list, {"context"}},
      {"schedule.status", handle_schedule_status, name_context},
      {"quick_service.set", handle_quick_service_set},
      {"quick_service.get", handle_quick_service_get},
      {"quick_service.list", handle_quick_service_list},
      {"quick_service.delete", handle_quick_service_delete},
      {"quick_service.start", handle_quick_service_start, {}, Waits::Yes},
      {"quick_service.stop", handle_quick_service_stop, {}, Waits::Yes},
      {"quick_service.status", handle_quick_service_status},
  }};
  return table;
}

}  // namespace zelk::rpc
