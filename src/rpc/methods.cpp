// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/debug.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/log.hpp"
#include "rpc/script.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  // Log queries, counts and deletions wait for the writer's flush, and listings scan the log
  // folder; the wipe kills process trees and pauses; the statistics read the whole process table.
  static const MethodTable table{{
      {"rpc.discover", handle_rpc_discover},
      {"system.ping", handle_ping},
      {"ping", handle_ping},
      {"system.stats", handle_system_stats, {}, Waits::Yes},
      {"system.shutdown", handle_system_shutdown, {"force"}},
      {"system.reboot", handle_system_reboot},
      {"system.prepare_restart", handle_system_prepare_restart},
      {"system.wipe_all", handle_system_wipe_all, {}, Waits::Yes},
      {"debug.state", handle_debug_state},
      {"debug.process_tree", handle_debug_process_tree, {"name"}},
      {"logs.tail", handle_logs_tail, {"name", "lines"}, Waits::Yes},
      {"logs.filter", handle_logs_tail, {"filter"}, Waits::Yes},
      {"logs.get", handle_logs_get, {"name", "lines"}, Waits::Yes},
      {"log.query", handle_logs_get, {"filter"}, Waits::Yes},
      {"logs.count", handle_logs_count, {"filter"}, Waits::Yes},
      {"log.count", handle_logs_count, {"filter"}, Waits::Yes},
      {"logs.insert",
       handle_logs_insert,
       {"src", "content", "context_name", "loglevel", "error", "tags", "epoch"}},
      {"logs.insert_batch", handle_logs_insert_batch},
      {"logs.sources", handle_logs_sources, {}, Waits::Yes},
      {"logs.sources_children", handle_logs_sources_children, {"prefix"}, Waits::Yes},
      {"logs.delete_by_src", handle_logs_delete_by_src, {"src"}, Waits::Yes},
      {"logs.delete_older_than", handle_logs_delete_older_than, {"epoch"}, Waits::Yes},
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
