// The one method table (name, handler, positional parameter names, whether it waits) and the
// dispatch of a request to its handler. A method that waits (for a process to die, a scan, the
// network) runs on the blocking pool; every other one runs on the front loop.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

using Handler = RpcResult (*)(const Params& params, AppState& app);

enum class Waits : bool { No, Yes };

struct Method {
  Method(std::string_view n, Handler h, std::vector<std::string_view> p = {}, Waits w = Waits::No)
      : name(n), handler(h), positional(std::move(p)), waits(w) {}

  std::string_view name;
  Handler handler;
  std::vector<std::string_view> positional;  // names of a positional array's elements, in order
  Waits waits;
};

class MethodTable {
 public:
  explicit MethodTable(std::vector<Method> methods);
  // The method whose name is exactly `name`, byte for byte, or nullptr.
  const Method* find(std::string_view name) const;
  std::span<const Method> all() const { return methods_; }

 private:
  std::vector<Method> methods_;  // sorted by name
};

// The daemon's method table (methods.cpp).
const MethodTable& methods();

// A non-empty positional array becomes an object of the method's positional names, skipping null
// elements and those beyond the names; anything else, or a method without names, stays as it is.
Json named_params(const Method& method, Json params);

// The -32601 reply "method '{method}' not found".
RpcResponse method_not_found(const RpcRequest& request);

// Names the positional parameters and runs the handler on the calling thread. A handler that
// throws is answered with -32603 and its text, so no request can end a loop.
RpcResponse call(const Method& method, RpcRequest request, AppState& app);

// Finds the method and calls it on the calling thread, or answers -32601.
RpcResponse dispatch(const MethodTable& table, RpcRequest request, AppState& app);

}  // namespace zelk::rpc
