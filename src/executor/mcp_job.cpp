#include "executor/mcp_job.hpp"

#include <fmt/format.h>

#include "json/node.hpp"
#include "json/writer.hpp"

namespace zelk::executor {

namespace {

constexpr ReplyTexts kTexts{"mcp tools/call timed out after ", "mcp transport error to zelk_router: ",
                            "invalid JSON from router: ", "unknown mcp error"};

std::string string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

Verdict read_tool_result(const Json& reply, const std::string& body) {
  const Json* result = member(reply, "result");
  std::string text = mcp_result_text(result ? *result : Json()).value_or(body);
  const Json* is_error = result ? member(*result, "isError") : nullptr;
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) return Verdict::failure(std::move(text));
  return Verdict::success(std::move(text));
}

const RemoteKind kMcp{"mcp job started", "mcp job succeeded", "mcp job failed", mcp_exchange, read_mcp_reply};

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

Result<Exchange, std::string> mcp_exchange(const Job& job, std::string_view script) {
  auto parsed = json::parse_value(script);
  if (!parsed)
    return unexpected("mcp script is not valid JSON: " + parsed.error().text() +
                      R"( — expected {"service":str,"tool":str,"arguments":object})");
  const std::string service = string_member(*parsed, "service");
  std::string tool = string_member(*parsed, "tool");
  if (service.empty() || tool.empty())
    return unexpected(std::string("mcp script must set both `service` and `tool` fields"));
  const Json* arguments = member(*parsed, "arguments");

  Json params = Json::object();
  params["arguments"] = arguments ? *arguments : Json::object();
  params["name"] = std::move(tool);
  Json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", std::move(params)}};

  Exchange exchange;
  exchange.socket_path = sibling_socket_dir() + "/zelk_router/ui.sock";
  exchange.path = "/mcp/" + percent_encode(service);
  exchange.body = json::dump(request);
  exchange.deadline_ms = exchange_deadline_ms(job);
  return exchange;
}

std::optional<std::string> mcp_text_of_item(const Json& item) {
  const Json* type = member(item, "type");
  const Json* text = member(item, "text");
  if (!type || *type != "text" || !text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::optional<std::string> mcp_result_text(const Json& result) {
  if (result.is_string()) return result.get<std::string>();
  const Json* content = member(result, "content");
  if (!content || !content->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& item : *content) {
    auto text = mcp_text_of_item(item);
    if (!text) continue;
    if (joined)
      *joined += '\n';
    else
      joined.emplace();
    *joined += *text;
  }
  return joined;
}

Verdict read_mcp_reply(const net::PostResult& outcome, std::uint64_t deadline_ms) {
  return read_service_reply(outcome, deadline_ms, kTexts, read_tool_result);
}

boost::asio::awaitable<void> run_mcp_job(std::shared_ptr<const Context> ctx, Job job, std::string script) {
  co_await run_remote_job(std::move(ctx), std::move(job), std::move(script), kMcp);
}

}  // namespace zelk::executor
