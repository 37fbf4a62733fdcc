// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/action.hpp"
#include "rpc/debug.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/job.hpp"
#include "rpc/job_graph.hpp"
#include "rpc/job_logs.hpp"
#include "rpc/log.hpp"
#include "rpc/quick_service.hpp"
#include "rpc/run.hpp"
#include "rpc/schedule.hpp"
#include "rpc/script.hpp"
#include "rpc/secret.hpp"
#include "rpc/service.hpp"
#include "rpc/service_query.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  // A method that may cancel waits for a process tree to end: its handler is a coroutine, which
  // awaits the end on the jobs loop. The methods that write a row per service or per job of a
  // request take their time, so they run on the pool too.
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
      {"service.start", handle_service_start, name_context},
      {"service.stop", handle_service_stop, name_context},
      {"service.restart", handle_service_restart, name_context},
      {"service.kill", handle_service_kill, {"name", "signal", "context"}},
      {"service.status", handle_service_status, name_context},
      {"service.status_full", handle_service_status_full, name_context},
      {"service.stats", handle_service_stats, name_context},
      {"service.children", handle_service_children, name_context},
      {"service.is_running", handle_service_is_running, name_context},
      {"service.why", handle_service_why, name_context},
      {"service.tree", handle_service_tree},
      {"service.start_all", handle_service_start_all},
      {"service.stop_all", handle_service_stop_all},
      {"service.reset_failed", handle_service_reset_failed},
      {"run.create", handle_run_create, {"context", "dependencies"}},
      {"run.get", handle_run_get, id},
      {"run.update", handle_run_update, {"id", "status", "started_at", "finished_at"}},
      {"run.delete", handle_run_delete, id},
      {"run.list", handle_run_list, {"context", "limit"}},
      {"run.add_job", handle_run_add_job, {"id", "job_id"}},
      {"run.get_jobs", handle_run_get_jobs, id},
      {"run.create_with_jobs", handle_run_create_with_jobs, {}, Waits::Yes},
      {"schedule.list", handle_schedule_list, {"context"}},
      {"schedule.status", handle_schedule_status, name_context},
      {"quick_service.set", handle_quick_service_set},
      {"quick_service.get", handle_quick_service_get},
      {"quick_service.list", handle_quick_service_list},
      {"quick_service.delete", handle_quick_service_delete},
      {"quick_service.start", handle_quick_service_start},
      {"quick_service.stop", handle_quick_service_stop},
      {"quick_service.status", handle_quick_service_status},

      {"action.set", handle_action_set},
      {"action.get", handle_action_get},
      {"action.list", handle_action_list},
      {"action.delete", handle_action_delete},

      {"job.create", handle_job_create, {"spec", "context"}},
      {"job.get", handle_job_get, {"id"}},
      {"job.list", handle_job_list, {"filter"}},
      {"job.status", handle_job_status, {"id"}},
      {"job.cancel", handle_job_cancel, {"id"}},
      {"job.cancel_bulk", handle_job_cancel_bulk, {"filter"}},
      {"job.retry", handle_job_retry, {"id"}},
      {"job.delete", handle_job_delete, {"id", "force"}},
      {"job.purge", handle_job_purge, {"older_than_ms", "dry_run"}},
      {"job.stats", handle_job_stats},
      {"job.attempts", handle_job_attempts, {"id"}},
      {"job.elapsed_ms", handle_job_elapsed_ms, {"id"}},
      {"job.is_running", handle_job_is_running, {"id"}},
      {"job.process_stats", handle_job_process_stats},
      {"job.graph", handle_job_graph},
      {"job.graph_for", handle_job_graph_for, {"id", "depth"}},
      {"job.why_waiting", handle_job_why_waiting, {"id"}},
      {"job.logs", handle_job_logs, {"id", "lines"}, Waits::Yes},
      {"job.logs_attempt", handle_job_logs_attempt, {"id", "attempt", "lines"}, Waits::Yes},
      {"job.log_archive", handle_job_log_archive, {"id"}, Waits::Yes},

      {"script.list", handle_script_list, {}, Waits::Yes},
      {"script.get", handle_script_get, {}, Waits::Yes},
      {"script.set", handle_script_set, {}, Waits::Yes},
      {"script.delete", handle_script_delete, {}, Waits::Yes},
      {"script.run", handle_script_run},
      {"script.scan", handle_script_scan, {}, Waits::Yes},

      {"secret.get", handle_secret_get, {"key", "context"}},
      {"secret.set", handle_secret_set, {"secret"}},
      {"secret.list", handle_secret_list, {"filter"}},
      {"secret.delete", handle_secret_delete, {"key", "context"}},
      {"secret.init", handle_secret_init, {}, Waits::Yes},
      {"secret.pull", handle_secret_pull, {}, Waits::Yes},
      {"secret.push", handle_secret_push, {}, Waits::Yes},

      {"log.query", handle_logs_get, {"filter"}, Waits::Yes},
      {"log.count", handle_logs_count, {"filter"}, Waits::Yes},

      {"logs.tail", handle_logs_tail, {"name", "lines"}, Waits::Yes},
      {"logs.filter", handle_logs_tail, {"filter"}, Waits::Yes},
      {"logs.get", handle_logs_get, {"name", "lines"}, Waits::Yes},
      {"logs.count", handle_logs_count, {"filter"}, Waits::Yes},
      {"logs.insert",
       handle_logs_insert,
       {"src", "content", "context_name", "loglevel", "error", "tags", "epoch"}},
      {"logs.insert_batch", handle_logs_insert_batch},
      {"logs.sources", handle_logs_sources, {}, Waits::Yes},
      {"logs.sources_children", handle_logs_sources_children, {"prefix"}, Waits::Yes},
      {"logs.delete_by_src", handle_logs_delete_by_src, {"src"}, Waits::Yes},
      {"logs.delete_older_than", handle_logs_delete_older_than, {"epoch"}, Waits::Yes},

      {"system.stats", handle_system_stats, {}, Waits::Yes},
      {"system.prepare_restart", handle_system_prepare_restart},
      {"system.wipe_all", handle_system_wipe_all},

      {"debug.state", handle_debug_state},
      {"debug.process_tree", handle_debug_process_tree, {"name"}},
  }};
  return table;
}

}  // namespace zelk::rpc
