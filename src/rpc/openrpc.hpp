// The machine-readable description of the RPC interface, carried as one constant JSON text.
#pragma once

#include <string_view>

namespace zelk::rpc {

std::string_view openrpc_text();

}  // namespace zelk::rpc
