// MCP jobs: the script names an MCP service, one of its tools and the tool's arguments; the tool is
// called with one "tools/call" request through the MCP router, and the text of its answer becomes
// the job's output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "executor/executor.hpp"
#include "executor/remote_job.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// The request from a script {"service":str,"tool":str,"arguments":any}, posted to
// "/mcp/<service>" on the router's socket with the service name percent-encoded; or the message that
// fails the job when the script is no JSON or lacks the service or the tool.
Result<Exchange, std::string> mcp_exchange(const Job& job, std::string_view script);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

// The text of a tools/call result: the result itself when it is a string, else the texts of its
// `content` items of type "text", one per line; nothing when there are none.
std::optional<std::string> mcp_result_text(const Json& result);
std::optional<std::string> mcp_text_of_item(const Json& item);

// The tool's text (or the reply body when it has none) as the output, or as the error when the
// result has `isError` true.
Verdict read_mcp_reply(const net::PostResult& outcome, std::uint64_t deadline_ms);

boost::asio::awaitable<void> run_mcp_job(std::shared_ptr<const Context> ctx, Job job, std::string script);

}  // namespace zelk::executor
