// The routes of the HTTP front and the answers that need no connection: the fixed documents, the
// reading of an RPC request body with its refusals, and the HTTP form of a JSON-RPC reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "executor/pty_session.hpp"
#include "os/pty.hpp"
#include "rpc/app_state.hpp"
#include "rpc/envelope.hpp"
#include "web/context.hpp"

namespace zelk::web {

enum class Route { Rpc, Health, OpenRpc, ServiceDiscovery, JobPty, ServicePty, MethodNotAllowed, NotFound };

// The route of a request line; the query, if any, is not part of the path.
Route route(std::string_view method, std::string_view target);

// The {id} of /api/jobs/{id}/pty or the {name} of /api/services/{name}/pty, as it stands in the
// target.
std::string_view pty_segment(std::string_view target);

// An answer as the connection writes it.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // none when empty
  std::string body;
  std::string_view allow;  // the Allow header of a 405

  Reply() = default;
  Reply(unsigned s, std::string_view type, std::string b, std::string_view a = {})
      : status(s), content_type(type), body(std::move(b)), allow(a) {}
};

Reply health();
Reply service_discovery();
Reply openrpc_document();
Reply not_found();
// 405 naming the one method that the target's route takes.
Reply method_not_allowed(std::string_view target);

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

// The path parameters of the terminal routes; 400 for an id that is no unsigned 32-bit number or a
// name that does not decode to UTF-8.
Result<std::uint32_t, Reply> job_pty_id(std::string_view segment);
Result<std::string, Reply> service_pty_name(std::string_view segment);

// The terminal session of a job, or the refusal: 400 for a job without a terminal, 404 for a
// service without a running job. A service attaches to its newest running job only.
Result<std::shared_ptr<executor::PtySession>, Reply> find_job_pty(const rpc::AppState& app, std::uint32_t id);
Result<std::shared_ptr<executor::PtySession>, Reply> find_service_pty(const rpc::AppState& app,
                                                                      const std::string& name);

// The size that a terminal client's text frame asks for: {"resize":{"cols":C,"rows":R}}, each a
// JSON integer of 0 or more (its low 16 bits), else 80 columns and 24 rows. Nothing for a frame
// that is not JSON or has no "resize".
std::optional<os::PtySize> resize_request(std::string_view text);

}  // namespace zelk::web
