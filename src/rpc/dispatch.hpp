// The one method table (name, handler, positional parameter names, whether it waits) and the
// dispatch of a request to its handler. A method that waits (for a scan, the disk, another program)
// runs on the blocking pool; every other one runs on the front loop. A method that waits for
// processes to end is a coroutine started on the pool: its store work runs there and its waits run
// on the jobs loop, so that it holds no thread of the pool while the processes take their grace.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <vector>

#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace zelk::rpc {

using Handler = RpcResult (*)(const Params& params, AppState& app);
// Awaits the end of processes on `app.jobs` (`supervisor::cancel_job` and the like).
using AsyncHandler = boost::asio::awaitable<RpcResult> (*)(const Params& params, AppState& app);

enum class Waits : bool { No, Yes };

struct Method {
  Method(std::string_view n, Handler h, std::vector<std::string_view> p = {}, Waits w = Waits::No)
      : name(n), handler(h), positional(std::move(p)), waits(w) {}
  // Such a method always starts on the pool.
  Method(std::string_view n, AsyncHandler h, std::vector<std::string_view> p = {})
      : name(n), async_handler(h), positional(std::move(p)), waits(Waits::Yes) {}

  std::string_view name;
  Handler handler = nullptr;
  AsyncHandler async_handler = nullptr;      // set instead of `handler`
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

// Names the positional parameters and runs the handler to its end on the calling thread (an async
// handler on a loop of its own). A handler that throws is answered with -32603 and its text, so
// no request can end a loop.
RpcResponse call(const Method& method, RpcRequest request, AppState& app);

// The same as a coroutine on the caller's executor (the pool), which an async handler leaves
// while it awaits its processes on `app.jobs` (on the caller's executor when that is empty).
boost::asio::awaitable<RpcResponse> call_waiting(const Method& method, RpcRequest request, AppState app);

// Finds the method and calls it on the calling thread, or answers -32601.
RpcResponse dispatch(const MethodTable& table, RpcRequest request, AppState& app);

}  // namespace zelk::rpc
