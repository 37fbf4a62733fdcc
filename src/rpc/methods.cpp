// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/dispatch.hpp"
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
