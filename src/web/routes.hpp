// The routes of the HTTP front and the answers that need no connection: the fixed documents, the
// reading of an RPC request body with its refusals, and the HTTP form of a JSON-RPC reply.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rpc/envelope.hpp"
#include "web/context.hpp"

namespace zelk::web {

enum class Route { Rpc, Health, OpenRpc, ServiceDiscovery, MethodNotAllowed, NotFound };

// The route of a request line; the query, if any, is not part of the path.
Route route(std::string_view method, std::string_view target);

// An answer as the connection writes it.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // none when empty
  std::string body;
};

Reply health();
Reply service_discovery();
Reply openrpc_document();
Reply not_found();
Reply method_not_allowed();

// Whether a Content-Type names JSON: application/json or application/*+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// 415: the Content-Type of POST /rpc is missing or not JSON.
Reply unsupported_media_type();
// 413 when the body exceeds the limit, 400 for any other failure to read it.
Reply body_unreadable(bool too_large, std::string_view cause);
// 400 for malformed JSON, 422 for well-formed JSON that is no request.
Result<rpc::RpcRequest, Reply> read_rpc_request(std::string_view body);
// 200 with the reply's wire form.
Reply rpc_reply(const rpc::RpcResponse& response);

}  // namespace zelk::web
