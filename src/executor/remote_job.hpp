// The routine that AI and MCP jobs share. Such a job runs no process: its script becomes one
// JSON-RPC request to a sibling service over that service's Unix socket, and the reply becomes the
// job's output and outcome. The two kinds differ only in how the request is built and the reply
// read; both are pure functions, given here as a kind's table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "executor/executor.hpp"
#include "json/value.hpp"
#include "net/http_post.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// The one request of a job.
struct Exchange {
  std::string socket_path;
  std::string path;
  std::string body;
  std::uint64_t deadline_ms = 0;
};

// What a job's exchange ends in.
struct Verdict {
  std::string output;  // written to the job log as standard-output lines
  std::string error;   // one standard-error line when not empty; the row's error on failure
  bool succeeded = false;

  static Verdict success(std::string output) { return Verdict{std::move(output), {}, true}; }
  static Verdict failure(std::string error, std::string output = {}) {
    return Verdict{std::move(output), std::move(error), false};
  }
};

// The texts by which a kind names its exchange's failures.
struct ReplyTexts {
  std::string_view timed_out;  // "... timed out after " (the deadline and "ms" follow)
  std::string_view transport;  // prefix of the I/O error's text
  std::string_view invalid;    // prefix of the JSON reader's error
  std::string_view unknown;    // a JSON-RPC error without a string message
};

// The verdict of an exchange, by the first rule that applies: the deadline, a transport error, a
// body that is no JSON value, a JSON-RPC `error` member; otherwise `read_result` decides from the
// reply and its body. The status line is not consulted: a 500 whose body holds a result succeeds
// as a 200 would, since a sibling's JSON-RPC answer says what happened.
Verdict read_service_reply(
    const net::PostResult& outcome, std::uint64_t deadline_ms, const ReplyTexts& texts,
    const std::function<Verdict(const Json& reply, const std::string& body)>& read_result);

// A member of an object; nothing for a missing member or a value that is no object.
const Json* member(const Json& value, std::string_view key);

// The folder of the siblings' sockets: ZELK_SOCKET_DIR, else "zelk/var/sockets" under HOME, or
// under "/root" when HOME is unset. Read afresh on every call.
std::string sibling_socket_dir();

// The action's time-out, or 120000 ms when it sets none.
std::uint64_t exchange_deadline_ms(const Job& job);

struct RemoteKind {
  std::string_view started;  // the daemon log's messages
  std::string_view succeeded;
  std::string_view failed;
  // The request from the job and its script, or the message that fails the job at once.
  std::function<Result<Exchange, std::string>(const Job&, std::string_view script)> prepare;
  std::function<Verdict(const net::PostResult&, std::uint64_t deadline_ms)> read;
};

// Records the job running, sends its request and records its outcome: the output as standard-output
// lines, the error as one standard-error line, then the row succeeded (exit code 0) or failed (exit
// code 1). Both saves apply only while the row is still the unsettled job that was loaded; a job
// settled before its request is not sent. An abort while the request is in flight drops the
// connection and leaves the row running.
boost::asio::awaitable<void> run_remote_job(std::shared_ptr<const Context> ctx, Job job, std::string script,
                                            const RemoteKind& kind);

}  // namespace zelk::executor
