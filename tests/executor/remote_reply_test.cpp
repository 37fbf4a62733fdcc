// The pure halves of AI and MCP jobs: the requests built from a job and its script, and the
// verdicts read from every kind of reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "executor/ai_job.hpp"
#include "executor/mcp_job.hpp"
#include "json/node.hpp"

namespace zelk::executor {
namespace {

net::PostResult reply(std::string body, std::optional<std::uint16_t> status = 200) {
  return net::HttpReply{status, std::move(body)};
}
net::PostResult timed_out() { return unexpected(net::PostError{net::PostError::Kind::TimedOut, {}}); }
net::PostResult io(std::string text) {
  return unexpected(net::PostError{net::PostError::Kind::Io, std::move(text)});
}

struct ReplyCase {
  net::PostResult outcome;
  std::string_view output;
  std::string_view error;  // a prefix when it ends in ": "
  bool succeeded;
};

void expect_verdict(const Verdict& v, const ReplyCase& c, std::string_view label) {
  EXPECT_EQ(v.output, c.output) << label;
  if (c.error.ends_with(": "))
    EXPECT_TRUE(v.error.starts_with(c.error) && v.error.size() > c.error.size())
        << label << " -> " << v.error;
  else
    EXPECT_EQ(v.error, c.error) << label;
  EXPECT_EQ(v.succeeded, c.succeeded) << label;
}

std::string label(const net::PostResult& r) {
  if (!r) return r.error().timed_out() ? "<timed out>" : "<io " + r.error().message + ">";
  return (r->status ? std::to_string(*r->status) + " " : std::string()) + r->body;
}

TEST(AiReply, Table) {
  const ReplyCase cases[] = {
      {timed_out(), "", "ai.chat timed out after 50ms", false},
      {io("No such file or directory (os error 2)"), "",
       "ai.chat transport error: No such file or directory (os error 2)", false},
      {reply("oops"), "oops", "invalid JSON from aibroker: ", false},
      {reply(""), "", "invalid JSON from aibroker: ", false},
      {reply(R"({"result":{"content":"x"}} x)"), R"({"result":{"content":"x"}} x)",
       "invalid JSON from aibroker: ", false},
      {reply(R"({"result":{"content":"a\r\nb"}})"), "a\r\nb", "", true},
      {reply(R"({"result":{"choices":[{"message":{"content":"hi"}}]}})"), "hi", "", true},
      {reply(R"({"result":{"content":7,"choices":[{"message":{"content":"hi"}}]}})"), "hi", "", true},
      {reply(R"({"result":"plain"})"), "plain", "", true},
      {reply(R"({"result":{"content":5}})"), R"({"result":{"content":5}})", "", true},
      {reply(R"({"result":{"choices":[]}})"), R"({"result":{"choices":[]}})", "", true},
      {reply(R"({"result":{"content":""}})"), "", "", true},
      {reply(R"([1,2])"), "[1,2]", "", true},
      {reply(R"({"error":{"code":-32000}})"), "", "unknown ai error", false},
      {reply(R"({"error":null,"result":{"content":"x"}})"), "", "unknown ai error", false},
      {reply(R"({"error":{"message":""}})"), "", "", false},
      {reply(R"({"error":{"message":"quota spent"}})"), "", "quota spent", false},
      // The status line is not consulted: the body decides.
      {reply(R"({"result":{"content":"x"}})", 503), "x", "", true},
      {reply(R"({"error":{"message":"m"}})", 500), "", "m", false},
      {reply("oops", 502), "oops", "invalid JSON from aibroker: ", false},
      {reply(R"({"result":"x"})", 399), "x", "", true},
      {reply(R"({"result":"x"})", std::nullopt), "x", "", true},
  };
  for (const auto& c : cases) expect_verdict(read_ai_reply(c.outcome, 50), c, label(c.outcome));
}

TEST(McpReply, Table) {
  const ReplyCase cases[] = {
      {timed_out(), "", "mcp tools/call timed out after 120000ms", false},
      {io("Connection refused (os error 111)"), "",
       "mcp transport error to zelk_router: Connection refused (os error 111)", false},
      {reply("nope"), "nope", "invalid JSON from router: ", false},
      {reply(R"({"error":{"message":"no such tool"}})"), "", "no such tool", false},
      {reply(R"({"error":"x"})"), "", "unknown mcp error", false},
      {reply(R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},)"
             R"({"type":"text","text":"b\nc"},{"type":"Text","text":"d"},{"type":"text","text":1},3]}})"),
       "a\nb\nc", "", true},
      {reply(R"({"result":{"content":[{"type":"text","text":"a"},{"type":"text","text":""}]}})"), "a\n", "",
       true},
      {reply(R"({"result":{"content":[{"type":"text","text":"bad"}],"isError":true}})"), "", "bad", false},
      {reply(R"({"result":{"content":[],"isError":true}})"), "",
       R"({"result":{"content":[],"isError":true}})", false},
      {reply(R"({"result":{"content":[{"type":"text","text":""}],"isError":true}})"), "", "", false},
      {reply(R"({"result":{"isError":"true","content":[{"type":"text","text":"ok"}]}})"), "ok", "", true},
      {reply(R"({"result":"as text"})"), "as text", "", true},
      {reply(R"({"result":{"value":3}})"), R"({"result":{"value":3}})", "", true},
      {reply(R"({"id":1})"), R"({"id":1})", "", true},
      {reply(R"({"result":{"content":[{"type":"text","text":"ok"}]}})", 500), "ok", "", true},
      {reply(R"({"result":{"content":[{"type":"text","text":"bad"}],"isError":true}})", 500), "", "bad",
       false},
  };
  for (const auto& c : cases) expect_verdict(read_mcp_reply(c.outcome, 120000), c, label(c.outcome));
}

Job ai_job(std::string_view config_json = "") {
  Job job;
  job.spec.interpreter = Interpreter::Ai;
  if (!config_json.empty()) {
    auto config = AiConfig::from_json(config_json);
    EXPECT_TRUE(config);
    job.spec.ai_config = *config;
  }
  return job;
}

TEST(AiRequest, EffectiveSettings) {
  env::remove("ZELK_LLM_MODEL");
  struct Case {
    std::string_view config;
    std::optional<std::string_view> env_model;
    std::string_view body;
  };
  const Case cases[] = {
      {"", std::nullopt,
       R"({"id":1,"jsonrpc":"2.0","method":"ai.chat","params":{"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"gpt-4o-mini","temperature":0.2}})"},
      {"", "",  // set, even empty, the variable is the model
       R"({"id":1,"jsonrpc":"2.0","method":"ai.chat","params":{"max_tokens":4096,"messages":[{"content":"hello","role":"user"}],"model":"","temperature":0.2}})"},
      {R"({"model":"m-cfg","temperature":0.7,"max_tokens":100})", "m-env",
       R"({"id":1,"jsonrpc":"2.0","method":"ai.chat","params":{"max_tokens":100,"messages":[{"content":"hello","role":"user"}],"model":"m-cfg","temperature":0.7}})"},
      {R"({"temperature":1.0,"system_prompt":"be brief"})", "m-env",
       R"({"id":1,"jsonrpc":"2.0","method":"ai.chat","params":{"max_tokens":4096,"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],"model":"m-env","temperature":1.0}})"},
  };
  for (const auto& c : cases) {
    if (c.env_model)
      env::set("ZELK_LLM_MODEL", *c.env_model);
    else
      env::remove("ZELK_LLM_MODEL");
    const auto exchange = ai_exchange(ai_job(c.config), "hello");
    EXPECT_EQ(exchange.body, c.body) << c.config;
    EXPECT_EQ(exchange.path, "/rpc");
  }
  env::remove("ZELK_LLM_MODEL");
}

TEST(AiRequest, DeadlineAndSocket) {
  auto job = ai_job();
  env::remove("ZELK_SOCKET_DIR");
  env::remove("HOME");
  auto exchange = ai_exchange(job, "x");
  EXPECT_EQ(exchange.socket_path, "/root/zelk/var/sockets/zelk_aibroker/rpc.sock");
  EXPECT_EQ(exchange.deadline_ms, 120000u);

  env::set("HOME", "/home/u");
  job.spec.timeout_ms = 50;
  exchange = ai_exchange(job, "x");
  EXPECT_EQ(exchange.socket_path, "/home/u/zelk/var/sockets/zelk_aibroker/rpc.sock");
  EXPECT_EQ(exchange.deadline_ms, 50u);

  env::set("ZELK_SOCKET_DIR", "/run/s");
  EXPECT_EQ(ai_exchange(job, "x").socket_path, "/run/s/zelk_aibroker/rpc.sock");
  env::set("ZELK_SOCKET_DIR", "/bad\xff");
  EXPECT_EQ(ai_exchange(job, "x").socket_path, "/home/u/zelk/var/sockets/zelk_aibroker/rpc.sock");
  env::remove("ZELK_SOCKET_DIR");
}

TEST(McpRequest, FromTheScript) {
  env::set("ZELK_SOCKET_DIR", "/run/s");
  struct Case {
    std::string_view script;
    std::string_view path;
    std::string_view body;
  };
  const Case cases[] = {
      {R"({"service":"files","tool":"list","arguments":{"dir":"/tmp"},"other":1})", "/mcp/files",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"dir":"/tmp"},"name":"list"}})"},
      {R"({"service":"files","tool":"list"})", "/mcp/files",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list"}})"},
      {R"({"service":"files","tool":"list","arguments":null})", "/mcp/files",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"list"}})"},
      // The name can add neither a path segment nor a header.
      {R"({"service":"a b/../c\r\nX: y","tool":"t"})", "/mcp/a%20b%2F..%2Fc%0D%0AX%3A%20y",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}})"},
      {R"({"service":"Srv-1.x_y~é","tool":"t"})", "/mcp/Srv-1.x_y~%C3%A9",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"t"}})"},
  };
  for (const auto& c : cases) {
    auto exchange = mcp_exchange(Job{}, c.script);
    ASSERT_TRUE(exchange) << c.script;
    EXPECT_EQ(exchange->path, c.path);
    EXPECT_EQ(exchange->body, c.body);
    EXPECT_EQ(exchange->socket_path, "/run/s/zelk_router/ui.sock");
    EXPECT_EQ(exchange->deadline_ms, 120000u);
  }
  env::remove("ZELK_SOCKET_DIR");
}

TEST(McpRequest, UnusableScripts) {
  const std::string_view missing = "mcp script must set both `service` and `tool` fields";
  for (std::string_view script : {R"({"service":"files"})", R"({"service":"files","tool":""})",
                                  R"({"service":5,"tool":"list"})", R"(["files","list"])", R"("files")"})
    EXPECT_EQ(mcp_exchange(Job{}, script).error(), missing) << script;

  for (std::string_view script : {"list files", R"({"service":"a","tool":"b"} x)"}) {
    const auto message = mcp_exchange(Job{}, script).error();
    EXPECT_TRUE(message.starts_with("mcp script is not valid JSON: ")) << message;
    EXPECT_TRUE(message.ends_with(" \u2014 expected {\"service\":str,\"tool\":str,\"arguments\":object}"))
        << message;
  }
}

}  // namespace
}  // namespace zelk::executor
