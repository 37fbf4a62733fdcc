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

// The parameterised paths: a prefix, one segment and a suffix.
struct PtyRow {
  std::string_view prefix;
  Route route;
};
constexpr PtyRow kPtyRoutes[] = {{"/api/jobs/", Route::JobPty}, {"/api/services/", Route::ServicePty}};
constexpr std::string_view kPtySuffix = "/pty";

std::optional<Route> pty_route(std::string_view path, std::string_view* segment = nullptr) {
  for (const auto& row : kPtyRoutes) {
    if (!path.starts_with(row.prefix) || !path.ends_with(kPtySuffix)) continue;
    if (path.size() <= row.prefix.size() + kPtySuffix.size()) continue;
    const auto middle = path.substr(row.prefix.size(), path.size() - row.prefix.size() - kPtySuffix.size());
    if (middle.find('/') != std::string_view::npos) continue;
    if (segment) *segment = middle;
    return row.route;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded; nothing when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const int hi = segment[i] == '%' && i + 2 < segment.size() ? hex_digit(segment[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(segment[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += segment[i];
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Reply invalid_path(std::string_view why) { return text(400, "Invalid URL: " + std::string(why)); }

std::shared_ptr<executor::PtySession> session_of(const rpc::AppState& app, std::uint32_t job_id) {
  return app.pty_sessions ? app.pty_sessions->find(job_id) : nullptr;
}

std::uint16_t size_member(const Json& resize, const char* name, std::uint16_t fallback) {
  if (!resize.is_object()) return fallback;
  auto it = resize.find(name);
  if (it == resize.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  const auto value = it->get<std::int64_t>();
  return value < 0 ? fallback : static_cast<std::uint16_t>(value & 0xFFFF);
}

}  // namespace

std::string_view pty_segment(std::string_view target) {
  std::string_view segment;
  (void)pty_route(target.substr(0, target.find('?')), &segment);
  return segment;
}

Result<std::uint32_t, Reply> job_pty_id(std::string_view segment) {
  const auto decoded = percent_decode(segment);
  const auto id = decoded ? parse_unsigned<std::uint32_t>(*decoded) : std::nullopt;
  if (!id) return unexpected(invalid_path("Cannot parse `" + utf8_lossy(segment) + "` to a `u32`"));
  return *id;
}

Result<std::string, Reply> service_pty_name(std::string_view segment) {
  auto name = percent_decode(segment);
  if (!name) return unexpected(invalid_path("Cannot parse `" + utf8_lossy(segment) + "` as UTF-8"));
  return std::move(*name);
}

Result<std::shared_ptr<executor::PtySession>, Reply> find_job_pty(const rpc::AppState& app,
                                                                  std::uint32_t id) {
  auto session = session_of(app, id);
  if (!session) return unexpected(text(400, "Job " + std::to_string(id) + " is not running with tty=true"));
  return session;
}

Result<std::shared_ptr<executor::PtySession>, Reply> find_service_pty(const rpc::AppState& app,
                                                                      const std::string& name) {
  // Newest first: only the service's latest running job is a candidate.
  JobFilter filter;
  filter.service_id = name;
  filter.phase = JobStatus::Running;
  auto listed = app.db->jobs.list(filter);
  if (!listed || listed->jobs.empty())
    return unexpected(text(404, "No running job found for service '" + name + "'"));
  auto session = session_of(app, listed->jobs.front().id);
  if (!session) return unexpected(text(400, "Service '" + name + "' is not running with tty=true"));
  return session;
}

std::optional<os::PtySize> resize_request(std::string_view frame) {
  auto value = json::parse_value(frame);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("resize");
  if (it == value->end()) return std::nullopt;
  os::PtySize size;
  size.cols = size_member(*it, "cols", 80);
  size.rows = size_member(*it, "rows", 24);
  return size;
}

Route route(std::string_view method, std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  if (auto pty = pty_route(path)) return method == "GET" ? *pty : Route::MethodNotAllowed;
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
Reply method_not_allowed(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  std::string_view allow = "GET";  // the terminal routes
  for (const auto& row : kRoutes)
    if (row.path == path) allow = row.method;
  return {405, {}, {}, allow};
}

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
