// The JSON-RPC 2.0 envelope: the request record as a body is read into it, the reply with its
// error, and the error codes of the whole RPC layer. JSON-RPC errors always travel inside a
// successful HTTP reply; only a body that is no request is refused at HTTP level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/error.hpp"
#include "json/record.hpp"

namespace zelk::rpc {

// The codes of the RPC layer; no handler uses another.
namespace code {
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t internal = -32603;
inline constexpr std::int32_t not_found = -32000;  // a named service, action, run or secret
inline constexpr std::int32_t job_not_found = -32100;
inline constexpr std::int32_t job_refused = -32101;
inline constexpr std::int32_t cancel_failed = -32105;
}  // namespace code

// One call. `jsonrpc` is kept as sent and never checked; notifications and batches are not
// supported (an array is the positional form of one request).
struct RpcRequest : json::Record<RpcRequest> {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  Json params;  // null when absent

  // Reads a request body. A fifth positional element after four that fit is trailing content, so
  // it counts as malformed JSON like any other; every other fault is well-formed JSON that does
  // not fit, a batch of any length among them.
  static Result<RpcRequest, json::Error> read(std::string_view body);

  static const json::Fields<RpcRequest>& fields();
};

struct RpcError : json::Record<RpcError> {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;  // never set by this system

  RpcError() = default;
  RpcError(std::int32_t c, std::string m) : code(c), message(std::move(m)) {}
  // A store failure is an internal error carrying the store's text.
  RpcError(const db::DbError& error);  // NOLINT(google-explicit-constructor): lets ZELK_TRY pass it on

  static RpcError invalid_params(std::string message) { return {code::invalid_params, std::move(message)}; }
  static RpcError internal(std::string message) { return {code::internal, std::move(message)}; }

  static const json::Fields<RpcError>& fields();
};

// What a handler answers: the result value, or the error of the reply.
using RpcResult = Result<Json, RpcError>;

// Exactly one of `result` and `error` is set. The text form is the wire form: compact, members in
// declared order, an absent member left out, and a null result written as "result":null.
struct RpcResponse : json::Record<RpcResponse> {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::optional<Json> result;
  std::optional<RpcError> error;

  static RpcResponse success(std::uint64_t id, Json result);
  static RpcResponse failure(std::uint64_t id, RpcError error);
  static RpcResponse failure(std::uint64_t id, std::int32_t code, std::string message) {
    return failure(id, RpcError(code, std::move(message)));
  }
  static RpcResponse from_result(std::uint64_t id, RpcResult result);

  static const json::Fields<RpcResponse>& fields();
};

// A typed result in its value form (objects with sorted keys at every depth). The value form of
// every record and list cannot fail, so no handler needs a serialization error path.
template <class T>
Json to_result(const T& value) {
  return json::Codec<T>::to_value(value);
}

}  // namespace zelk::rpc
