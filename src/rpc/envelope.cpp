#include "rpc/envelope.hpp"

namespace zelk::rpc {

using json::field;

namespace {
constexpr std::size_t kRequestFields = 4;
}

const json::Fields<RpcRequest>& RpcRequest::fields() {
  static const json::Fields<RpcRequest> table{
      "RpcRequest",
      field("jsonrpc", &RpcRequest::jsonrpc).required(),
      field("id", &RpcRequest::id).required(),
      field("method", &RpcRequest::method).required(),
      field("params", &RpcRequest::params),
  };
  return table;
}

Result<RpcRequest, json::Error> RpcRequest::read(std::string_view body) {
  ZELK_TRY(node, json::parse(body));
  if (node.kind != json::Node::Kind::Array || node.items.size() <= kRequestFields) return from_node(node);
  // The elements are read in order, so a fault among the first four is found before the fifth
  // turns out to be one too many: a batch of request objects fails on its first element.
  auto trailing = node.items[kRequestFields].error("trailing characters");
  trailing.kind = json::Error::Kind::Syntax;
  node.items.resize(kRequestFields);
  if (auto request = from_node(node); !request) return request;
  return unexpected(std::move(trailing));
}

RpcError::RpcError(const db::DbError& error) : code(code::internal), message(error.text()) {}

const json::Fields<RpcError>& RpcError::fields() {
  static const json::Fields<RpcError> table{
      "RpcError",
      field("code", &RpcError::code).required(),
      field("message", &RpcError::message).required(),
      field("data", &RpcError::data).omit_if_empty(),
  };
  return table;
}

const json::Fields<RpcResponse>& RpcResponse::fields() {
  static const json::Fields<RpcResponse> table{
      "RpcResponse",
      field("jsonrpc", &RpcResponse::jsonrpc).required(),
      field("id", &RpcResponse::id).required(),
      field("result", &RpcResponse::result).omit_if_empty(),
      field("error", &RpcResponse::error).omit_if_empty(),
  };
  return table;
}

RpcResponse RpcResponse::success(std::uint64_t id, Json result) {
  RpcResponse reply;
  reply.id = id;
  reply.result = std::move(result);
  return reply;
}

RpcResponse RpcResponse::failure(std::uint64_t id, RpcError error) {
  RpcResponse reply;
  reply.id = id;
  reply.error = std::move(error);
  return reply;
}

RpcResponse RpcResponse::from_result(std::uint64_t id, RpcResult result) {
  if (result) return success(id, std::move(*result));
  return failure(id, std::move(result).error());
}

}  // namespace zelk::rpc
