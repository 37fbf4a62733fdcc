// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/action.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/job.hpp"
#include "rpc/job_graph.hpp"
#include "rpc/job_logs.hpp"
#include "rpc/script.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  static const MethodTable table{{
      {"rpc.discover", handle_rpc_discover},
      {"system.ping", handle_ping},
      {"ping", handle_ping},
      {"system.shutdown", handle_system_shutdown, {"force"}},
      {"system.reboot", handle_system_reboot},

      {"action.set", handle_action_set},
      {"action.get", handle_action_get},
      {"action.list", handle_action_list},
      {"action.delete", handle_action_delete, {}, Waits::Yes},

      {"job.create", handle_job_create, {"spec", "context"}},
      {"job.get", handle_job_get, {"id"}},
      {"job.list", handle_job_list, {"filter"}},
      {"job.status", handle_job_status, {"id"}},
      {"job.cancel", handle_job_cancel, {"id"}, Waits::Yes},
      {"job.cancel_bulk", handle_job_cancel_bulk, {"filter"}, Waits::Yes},
      {"job.retry", handle_job_retry, {"id"}},
      {"job.delete", handle_job_delete, {"id", "force"}, Waits::Yes},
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
  }};
  return table;
}

}  // namespace zelk::rpc
