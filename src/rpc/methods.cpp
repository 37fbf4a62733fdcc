// The one method table. Each family's handlers live in their own file; their rows are added here.
#include "rpc/dispatch.hpp"
#include "rpc/system.hpp"

namespace zelk::rpc {

const MethodTable& methods() {
  static const MethodTable table{{
      {"rpc.discover", handle_rpc_discover},
      {"system.ping", handle_ping},
      {"ping", handle_ping},
      {"system.shutdown", handle_system_shutdown, {"force"}},
      {"system.reboot", handle_system_reboot},
  }};
  return table;
}

}  // namespace zelk::rpc
