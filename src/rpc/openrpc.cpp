#include "rpc/openrpc.hpp"

namespace zelk::rpc {

// The methods and schemas are described as their families are added to the method table.
std::string_view openrpc_text() {
  return R"({
  "openrpc": "1.2.6",
  "info": {
    "title": "ZelkProc RPC API",
    "description": "Process supervisor, service manager, and job executor",
    "version": "0.4.0"
  },
  "methods": [],
  "components": {
    "schemas": {}
  }
})";
}

}  // namespace zelk::rpc
