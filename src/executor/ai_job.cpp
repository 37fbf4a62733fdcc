#include "executor/ai_job.hpp"

#include <array>

#include "base/env.hpp"
#include "json/writer.hpp"

namespace zelk::executor {

namespace {

constexpr ReplyTexts kTexts{"ai.chat timed out after ",
                            "ai.chat transport error: ", "invalid JSON from aibroker: ", "unknown ai error"};

std::string effective_model(const AiConfig& config) {
  if (!config.model.empty()) return config.model;
  if (auto model = env::get_utf8("ZELK_LLM_MODEL")) return std::move(*model);
  return "gpt-4o-mini";
}

Json chat_message(std::string_view role, std::string_view content) {
  Json message = Json::object();
  message["content"] = content;
  message["role"] = role;
  return message;
}

// The first string of the answer's places, or nothing.
const Json* answer_text(const Json& reply) {
  const Json* result = member(reply, "result");
  if (!result) return nullptr;
  if (const Json* content = member(*result, "content"); content && content->is_string()) return content;
  if (const Json* choices = member(*result, "choices"); choices && choices->is_array() && !choices->empty()) {
    const Json* message = member(choices->front(), "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (content && content->is_string()) return content;
  }
  return result->is_string() ? result : nullptr;
}

Verdict read_answer(const Json& reply, const std::string& body) {
  const Json* text = answer_text(reply);
  return Verdict::success(text ? text->get<std::string>() : body);
}

const RemoteKind kAi{"ai job started", "ai job succeeded", "ai job failed",
                     [](const Job& job, std::string_view script) -> Result<Exchange, std::string> {
                       return ai_exchange(job, script);
                     },
                     read_ai_reply};

}  // namespace

Exchange ai_exchange(const Job& job, std::string_view script) {
  const AiConfig config = job.spec.ai_config.value_or(AiConfig{});
  Json messages = Json::array();
  if (!config.system_prompt.empty()) messages.push_back(chat_message("system", config.system_prompt));
  messages.push_back(chat_message("user", script));
  Json params = Json::object();
  params["max_tokens"] = config.max_tokens != 0 ? config.max_tokens : std::uint32_t{4096};
  params["messages"] = std::move(messages);
  params["model"] = effective_model(config);
  params["temperature"] = config.temperature != 0 ? config.temperature : 0.2;
  Json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ai.chat"}, {"params", std::move(params)}};

  Exchange exchange;
  exchange.socket_path = sibling_socket_dir() + "/zelk_aibroker/rpc.sock";
  exchange.path = "/rpc";
  exchange.body = json::dump(request);
  exchange.deadline_ms = exchange_deadline_ms(job);
  return exchange;
}

Verdict read_ai_reply(const net::PostResult& outcome, std::uint64_t deadline_ms) {
  return read_service_reply(outcome, deadline_ms, kTexts, read_answer);
}

boost::asio::awaitable<void> run_ai_job(std::shared_ptr<const Context> ctx, Job job, std::string script) {
  co_await run_remote_job(std::move(ctx), std::move(job), std::move(script), kAi);
}

}  // namespace zelk::executor
