#include "web/routes.hpp"

#include "base/text.hpp"
#include "json/node.hpp"
#include "json/writer.hpp"
#include "rpc/openrpc.hpp"

namespace zelk::web {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

struct RouteRow {
  std::string_view method;
  std::string_view path;
  Route route;
};

constexpr RouteRow kRoutes[] = {
    {"POST", "/rpc", Route::Rpc},
    {"GET", "/health", Route::Health},
    {"GET", "/openrpc.json", Route::OpenRpc},
    {"GET", "/.well-known/zelkservice.json", Route::ServiceDiscovery},
};

Reply text(unsigned status, std::string body) { return Reply{status, kText, std::move(body)}; }

}  // namespace

Route route(std::string_view method, std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  bool known_path = false;
  for (const auto& row : kRoutes) {
    if (row.path != path) continue;
    if (row.method == method) return row.route;
    known_path = true;
  }
  return known_path ? Route::MethodNotAllowed : Route::NotFound;
}

Reply health() { return {200, kJson, R"({"service":"zelk_proc","status":"ok","version":"0.5.0"})"}; }

Reply service_discovery() {
  return {200, kJson,
          R"({"description":"Process supervisor and job manager","name":"zelk_proc","protocol":"openrpc",)"
          R"("socket":"rpc","title":"ZelkProc Process Supervisor","version":"0.5.0"})"};
}

Reply openrpc_document() {
  // The stored text never changes, so it is parsed and written once: compact, keys sorted.
  static const std::string body = [] {
    auto document = json::parse_value(rpc::openrpc_text());
    return json::dump(document ? *document : Json(nullptr));
  }();
  return {200, kJson, body};
}

Reply not_found() { return {404, {}, {}}; }
Reply method_not_allowed() { return {405, {}, {}}; }

bool is_json_content_type(std::string_view value) {
  const auto essence = to_lower(trim(value.substr(0, value.find(';'))));
  const auto slash = essence.find('/');
  if (slash == std::string::npos || std::string_view(essence).substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(essence).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Reply unsupported_media_type() { return text(415, "Expected request with `Content-Type: application/json`"); }

Reply body_unreadable(bool too_large, std::string_view cause) {
  return text(too_large ? 413 : 400, "Failed to buffer the request body: " + std::string(cause));
}

Result<rpc::RpcRequest, Reply> read_rpc_request(std::string_view body) {
  auto request = rpc::RpcRequest::read(body);
  if (request) return std::move(*request);
  const auto& error = request.error();
  if (error.is_syntax())
    return unexpected(text(400, "Failed to parse the request body as JSON: " + error.text()));
  return unexpected(text(422, "Failed to deserialize the JSON body into the target type: " + error.text()));
}

Reply rpc_reply(const rpc::RpcResponse& response) { return {200, kJson, response.to_json()}; }

}  // namespace zelk::web
