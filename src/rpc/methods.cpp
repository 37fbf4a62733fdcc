// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/dispatch.hpp"
#include "rpc/script.hpp"
#include "rpc/secret.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  static const MethodTable table{{
      {"rpc.discover", handle_rpc_discover},
      {"system.ping", handle_ping},
      {"ping", handle_ping},
      {"system.shutdown", handle_system_shutdown, {"force"}},
      {"system.reboot", handle_system_reboot},
      {"secret.get", handle_secret_get, {"key", "context"}},
      {"secret.set", handle_secret_set, {"secret"}},
      {"secret.list", handle_secret_list, {"filter"}},
      {"secret.delete", handle_secret_delete, {"key", "context"}},
      {"secret.init", handle_secret_init, {}, Waits::Yes},
      {"secret.pull", handle_secret_pull, {}, Waits::Yes},
      {"secret.push", handle_secret_push, {}, Waits::Yes},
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
