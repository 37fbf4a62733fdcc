// AI and MCP jobs run through the executor against small real services on Unix sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "support.hpp"
#include "support/http_responder.hpp"

namespace zelk::executor {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using zelk::test::CannedReply;
using zelk::test::HttpResponder;

class RemoteJob : public testing::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    sockets_ = std::filesystem::path(home_.path) / "sockets";
    env::set("ZELK_SOCKET_DIR", sockets_.string());
  }
  void TearDown() override {
    env::remove("ZELK_SOCKET_DIR");
    ExecutorTest::TearDown();
  }

  std::filesystem::path broker() const { return sockets_ / "zelk_aibroker" / "rpc.sock"; }
  std::filesystem::path router() const { return sockets_ / "zelk_router" / "ui.sock"; }

  static Job remote_job(Interpreter interpreter, std::string script) {
    Job job;
    job.action = "ask";
    job.spec.name = "ask";
    job.spec.interpreter = interpreter;
    job.script = std::move(script);
    return job;
  }

  // Runs the job's executor while `during` runs on the loop once the row is running.
  Job run_with(std::uint32_t id, const std::function<void()>& during) {
    auto watch = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(io_);
      while (row(id).phase != JobStatus::Running) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      during();
    };
    boost::asio::co_spawn(io_, watch(), boost::asio::detached);
    return run(id);
  }

  std::filesystem::path sockets_;
};

TEST_F(RemoteJob, AiAnswerBecomesTheOutputLineByLine) {
  HttpResponder server(broker());
  server.reply(CannedReply::http(200, R"({"jsonrpc":"2.0","id":1,"result":{"content":"a\r\nb\n\nc\n"}})"));
  auto job = remote_job(Interpreter::Ai, "hello");
  job.error = "left from before";
  job.attempt = 2;
  const auto id = insert(job);

  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.error, "left from before");
  EXPECT_NE(done.started_at, 0u);
  EXPECT_GE(done.finished_at, done.started_at);
  EXPECT_EQ(lines(id), (Lines{"a", "b", "", "c"}));
  for (const auto& record : job_log(id)) {
    EXPECT_EQ(record.src, "ask");
    EXPECT_THAT(record.tags, ::testing::ElementsAre("attempt:2", "stream:stdout"));
    EXPECT_FALSE(record.error);
  }

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/rpc");
  EXPECT_NE(seen[0].body.find(R"("messages":[{"content":"hello","role":"user"}])"), std::string::npos);
}

TEST_F(RemoteJob, AiFailures) {
  struct Case {
    std::uint64_t timeout_ms;
    std::optional<CannedReply> reply;  // nothing: no broker at all
    std::string_view error;            // a prefix when it ends in ": "
    Lines output;
  };
  CannedReply late = CannedReply::http(200, R"({"result":"late"})");
  late.delay = 5s;
  const Case cases[] = {
      {50, late, "ai.chat timed out after 50ms", {}},
      {0, std::nullopt, "ai.chat transport error: No such file or directory (os error 2)", {}},
      {0, CannedReply::http(200, "oops"), "invalid JSON from aibroker: ", {"oops"}},
      {0, CannedReply::http(200, R"({"error":{"code":-32000}})"), "unknown ai error", {}},
  };
  for (const auto& c : cases) {
    std::optional<HttpResponder> server;
    if (c.reply) {
      server.emplace(broker());
      server->reply(*c.reply);
    }
    auto job = remote_job(Interpreter::Ai, "hello");
    job.spec.timeout_ms = c.timeout_ms;
    const auto id = insert(job);
    const auto start = std::chrono::steady_clock::now();
    const auto done = run(id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(done.phase, JobStatus::Failed) << c.error;
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_FALSE(done.pid);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(done.error.starts_with(c.error)) << done.error;
    else
      EXPECT_EQ(done.error, c.error);
    Lines expected = c.output;
    expected.push_back(done.error);  // the error closes the log as one standard-error line
    EXPECT_EQ(lines(id), expected);
    EXPECT_TRUE(job_log(id).back().error);
  }
}

// The broker's status line says nothing the body does not: a 500 that holds a result succeeds.
TEST_F(RemoteJob, AiResultOfA500Succeeds) {
  HttpResponder server(broker());
  server.reply(CannedReply::http(500, R"({"result":{"content":"from 500"}})"));
  const auto id = insert(remote_job(Interpreter::Ai, "hello"));
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded) << done.error;
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(lines(id), Lines{"from 500"});
}

// An answer longer than the store takes at once says, in the job's log, how much of it was dropped.
TEST_F(RemoteJob, ALongAnswerSaysWhatTheStoreDropped) {
  std::string content;
  for (int i = 1; i <= 5000; ++i) content += "l" + std::to_string(i) + "\\n";
  HttpResponder server(broker());
  server.reply(CannedReply::http(200, R"({"result":{"content":")" + content + R"("}})"));
  const auto id = insert(remote_job(Interpreter::Ai, "hello"));
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  const std::regex notice(
      "zelk_proc_server: dropped ([0-9]+) lines: more than 100 lines a second after a burst of 200");
  std::size_t kept = 0, dropped = 0;
  for (const auto& line : lines(id)) {
    std::smatch m;
    if (std::regex_match(line, m, notice))
      dropped += std::stoul(m[1]);
    else
      ++kept;
  }
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(kept + dropped, 5000u);
}

TEST_F(RemoteJob, McpToolCallThroughTheRouter) {
  HttpResponder server(router());
  server.reply(CannedReply::http(
      200,
      R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b\nc"}]}})"));
  const auto id = insert(
      remote_job(Interpreter::Mcp, R"({"service":"my files","tool":"list","arguments":{"dir":"/tmp"}})"));
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(lines(id), (Lines{"a", "b", "c"}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/mcp/my%20files");
  EXPECT_EQ(
      seen[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"dir":"/tmp"},"name":"list"}})");

  // A tool error fails the job with the tool's text and no output.
  server.reply(
      CannedReply::http(200, R"({"result":{"content":[{"type":"text","text":"denied"}],"isError":true}})"));
  const auto refused = insert(remote_job(Interpreter::Mcp, R"({"service":"files","tool":"rm"})"));
  EXPECT_EQ(run(refused).error, "denied");
  EXPECT_EQ(lines(refused), (Lines{"denied"}));
}

TEST_F(RemoteJob, McpUnusableScriptFailsWithoutARequest) {
  HttpResponder server(router());
  const auto id = insert(remote_job(Interpreter::Mcp, "list files"));
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Failed);
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_TRUE(done.error.starts_with("mcp script is not valid JSON: ")) << done.error;
  EXPECT_EQ(lines(id), (Lines{done.error}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteJob, McpRouterThatNeverAnswersIsCutOffByTheDeadline) {
  HttpResponder server(router());
  CannedReply hang;
  hang.hang = true;
  server.reply(hang);
  auto job = remote_job(Interpreter::Mcp, R"({"service":"s","tool":"t"})");
  job.spec.timeout_ms = 50;
  const auto id = insert(job);
  EXPECT_EQ(run(id).error, "mcp tools/call timed out after 50ms");
}

// A job cancelled while its request is in flight stays cancelled when the reply comes; one
// cancelled before it starts sends nothing.
TEST_F(RemoteJob, SettledJobsKeepTheirPhase) {
  HttpResponder server(broker());
  CannedReply slow = CannedReply::http(200, R"({"result":"answer"})");
  slow.delay = 200ms;
  server.reply(slow);
  const auto id = insert(remote_job(Interpreter::Ai, "hello"));
  const auto done = run_with(id, [&] {
    (void)db_->jobs.update(id, [](Job& row) {
      row.phase = JobStatus::Cancelled;
      return true;
    });
  });
  EXPECT_EQ(done.phase, JobStatus::Cancelled);
  EXPECT_EQ(done.finished_at, 0u);
  EXPECT_EQ(server.requests().size(), 1u);

  auto cancelled = remote_job(Interpreter::Mcp, R"({"service":"s","tool":"t"})");
  cancelled.phase = JobStatus::Cancelled;
  const auto early = insert(cancelled);
  EXPECT_EQ(run(early).phase, JobStatus::Cancelled);
  EXPECT_TRUE(lines(early).empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RemoteJob, AnAbortInFlightLeavesTheRowRunning) {
  HttpResponder server(broker());
  CannedReply hang;
  hang.hang = true;
  server.reply(hang);
  const auto id = insert(remote_job(Interpreter::Ai, "hello"));
  boost::asio::cancellation_signal abort;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io_, execute_job(ctx_, id),
      boost::asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) { failure = e; }));
  auto watch = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io_);
    while (server.requests().empty()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    abort.emit(boost::asio::cancellation_type::terminal);
  };
  boost::asio::co_spawn(io_, watch(), boost::asio::detached);
  io_.run();
  EXPECT_TRUE(failure);
  EXPECT_EQ(row(id).phase, JobStatus::Running);
  EXPECT_TRUE(lines(id).empty());
}

}  // namespace
}  // namespace zelk::executor
