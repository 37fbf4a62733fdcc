#include "rpc/dispatch.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

RpcResponse handler_failed(const Method& method, std::uint64_t id, const std::exception& e) {
  log::error("zelk_proc_server::rpc", "RPC handler failed", {{"method", method.name}, {"error", e.what()}});
  return RpcResponse::failure(id, RpcError::internal(e.what()));
}

}  // namespace

MethodTable::MethodTable(std::vector<Method> methods) : methods_(std::move(methods)) {
  std::sort(methods_.begin(), methods_.end(),
            [](const Method& a, const Method& b) { return a.name < b.name; });
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  return it != methods_.end() && it->name == name ? &*it : nullptr;
}

Json named_params(const Method& method, Json params) {
  if (!params.is_array() || params.empty() || method.positional.empty()) return params;
  Json named = Json::object();
  const auto n = std::min(params.size(), method.positional.size());
  for (std::size_t k = 0; k < n; ++k)
    if (!params[k].is_null()) named[std::string(method.positional[k])] = std::move(params[k]);
  return named;
}

RpcResponse method_not_found(const RpcRequest& request) {
  return RpcResponse::failure(request.id, code::method_not_found,
                              fmt::format("method '{}' not found", request.method));
}

RpcResponse call(const Method& method, RpcRequest request, AppState& app) {
  if (method.async_handler) {
    asio::io_context loop;
    auto reply = asio::co_spawn(loop, call_waiting(method, std::move(request), app), asio::use_future);
    loop.run();
    return reply.get();
  }
  const Json params = named_params(method, std::move(request.params));
  try {
    return RpcResponse::from_result(request.id, method.handler(Params(params), app));
  } catch (const std::exception& e) {
    return handler_failed(method, request.id, e);
  }
}

asio::awaitable<RpcResponse> call_waiting(const Method& method, RpcRequest request, AppState app) {
  if (!method.async_handler) co_return call(method, std::move(request), app);
  if (!app.jobs) app.jobs = co_await asio::this_coro::executor;
  const Json params = named_params(method, std::move(request.params));
  const Params named(params);
  try {
    RpcResult result = co_await method.async_handler(named, app);
    co_return RpcResponse::from_result(request.id, std::move(result));
  } catch (const std::exception& e) {
    co_return handler_failed(method, request.id, e);
  }
}

RpcResponse dispatch(const MethodTable& table, RpcRequest request, AppState& app) {
  const Method* method = table.find(request.method);
  if (!method) return method_not_found(request);
  return call(*method, std::move(request), app);
}

}  // namespace zelk::rpc
