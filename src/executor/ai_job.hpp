// AI jobs: the script is a prompt, sent as one "ai.chat" request to the AI broker, whose answer
// becomes the job's output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "executor/executor.hpp"
#include "executor/remote_job.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// The request: the prompt as the user message after the action's system prompt, under the action's
// model (else ZELK_LLM_MODEL, else "gpt-4o-mini"), temperature (0 goes out as 0.2) and token limit
// (4096 when unset), posted to "/rpc" on the broker's socket.
Exchange ai_exchange(const Job& job, std::string_view script);

// The answer: `result.content`, `result.choices[0].message.content` or `result` when one is a
// string, else the reply body.
Verdict read_ai_reply(const net::PostResult& outcome, std::uint64_t deadline_ms);

boost::asio::awaitable<void> run_ai_job(std::shared_ptr<const Context> ctx, Job job, std::string script);

}  // namespace zelk::executor
