// The terminal routes end to end: a real shell on a real terminal, run by the executor on a jobs
// loop, and WebSocket clients on the front's Unix socket.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "executor/executor.hpp"
#include "support/temp_dir.hpp"
#include "web/server.hpp"

namespace zelk::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A blocking client in the test's own thread.
class Client {
 public:
  explicit Client(const std::string& path, int receive_buffer = 0) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open();
    if (receive_buffer)
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    socket.connect(Local::endpoint(path));
  }

  // The handshake; the refusal's status and body when the server declines.
  beast::error_code attach(const std::string& target, websocket::response_type& res) {
    beast::error_code ec;
    ws_.handshake(res, "localhost", target, ec);
    ws_.binary(true);
    return ec;
  }
  void attach(const std::string& target) {
    websocket::response_type res;
    ASSERT_FALSE(attach(target, res)) << res;
  }

  void send(std::string_view bytes, bool text = false) {
    ws_.text(text);
    ws_.write(asio::buffer(bytes.data(), bytes.size()));
  }

  // Reads frames until the received output holds `needle`; false on a closed connection.
  bool read_until(std::string_view needle) {
    while (received.find(needle) == std::string::npos) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return false;
      EXPECT_TRUE(ws_.got_binary());
      frames.push_back(beast::buffers_to_string(buffer.data()));
      received += frames.back();
    }
    return true;
  }

  // Reads until the connection ends; false when it is still open after the deadline.
  bool closed_within(std::chrono::seconds deadline) {
    ::timeval tv{static_cast<long>(deadline.count()), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return ec != asio::error::would_block && ec != asio::error::try_again;
    }
  }

  void close() { ws_.close(websocket::close_code::normal); }

  std::string received;
  std::vector<std::string> frames;

 private:
  asio::io_context io_;
  websocket::stream<Local::socket> ws_;
};

class PtyBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("HOME", home_);
    auto opened = db::Db::open(home_ + "/zelk_proc.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
    auto batcher = std::make_shared<logs::LogBatcher>(db_->logger);
    ctx_ = std::make_shared<executor::Context>(executor::Context{db_, batcher, pool_, {}, sessions_});

    path_ = home_ + "/sockets/rpc.sock";
    rpc::AppState app;
    app.db = db_;
    app.pty_sessions = sessions_;
    app.log_batcher = batcher;
    server_.emplace(front_, pool_, path_, std::move(app));
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    front_thread_ = std::thread([this] { front_.run(); });
    jobs_thread_ = std::thread([this] { jobs_.run(); });
  }

  void TearDown() override {
    for (const auto id : jobs_started_)
      if (auto job = db_->jobs.get(id); job && *job && (*job)->pid)
        ::kill(static_cast<pid_t>(*(*job)->pid), SIGKILL);
    asio::post(front_, [this] { server_->stop(); });
    front_guard_.reset();
    jobs_guard_.reset();
    front_thread_.join();
    jobs_thread_.join();
    pool_.join();
  }

  // A shell on a terminal that runs each line it reads, started by the executor; its id once its
  // session is published.
  std::uint32_t start_shell(std::optional<std::string> service = std::nullopt, bool tty = true) {
    Job job;
    job.action = "shell";
    job.spec.name = "shell";
    job.spec.interpreter = Interpreter::Bash;
    job.spec.tty = tty;
    job.service_id = std::move(service);
    // Without a terminal there is no input to read: that job only waits.
    job.script = tty ? "echo hello-history; while read -r line; do eval \"$line\"; done" : "sleep 30";
    job.created_at = now_ms();
    auto id = db_->jobs.save(job);
    EXPECT_TRUE(id);
    jobs_started_.push_back(*id);
    asio::co_spawn(jobs_, executor::execute_job(ctx_, *id), [](std::exception_ptr) {});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto row = db_->jobs.get(*id);
      if (row && *row && (*row)->phase == JobStatus::Running &&
          (!tty || (sessions_->find(*id) &&
                    sessions_->find(*id)->history().find("hello-history") != std::string::npos)))
        break;
      std::this_thread::sleep_for(10ms);
    }
    return *id;
  }

  zelk::testing::TempDir tmp_{"zelk-bridge"};
  const std::string home_ = tmp_.path().string();
  std::string path_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<executor::PtySessions> sessions_ = std::make_shared<executor::PtySessions>();
  std::shared_ptr<executor::Context> ctx_;
  asio::io_context front_, jobs_;
  asio::executor_work_guard<asio::io_context::executor_type> front_guard_{front_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> jobs_guard_{jobs_.get_executor()};
  asio::thread_pool pool_{2};
  std::optional<Server> server_;
  std::thread front_thread_, jobs_thread_;
  std::vector<std::uint32_t> jobs_started_;
};

TEST_F(PtyBridge, ClientsGetTheHistoryFirstThenLiveOutputAndDriveTheTerminal) {
  const auto id = start_shell();
  const std::string target = "/api/jobs/" + std::to_string(id) + "/pty";
  Client first(path_);
  first.attach(target);
  ASSERT_TRUE(first.read_until("hello-history"));
  EXPECT_THAT(first.frames.front(), HasSubstr("hello-history"));  // the history is one frame

  Client second(path_);
  second.attach(target);
  ASSERT_TRUE(second.read_until("hello-history"));

  // Input from one client is output for both; a resize frame changes what the terminal reports.
  first.send(R"({"resize":{"cols":120,"rows":40}})", true);
  first.send("stty size\n");
  ASSERT_TRUE(first.read_until("40 120"));
  ASSERT_TRUE(second.read_until("40 120"));
  second.send(R"({"resize":{"cols":65616}})", true);  // 24 rows by the low 16 bits: 80
  second.send("stty size; echo 'tw''o'\n");
  ASSERT_TRUE(second.read_until("24 80"));
  ASSERT_TRUE(first.read_until("two"));

  // A text frame is never input.
  first.send("echo text-frame\n", true);
  first.send("echo 'bin''ary'\n");
  ASSERT_TRUE(first.read_until("binary"));
  EXPECT_THAT(first.received, ::testing::Not(HasSubstr("text-frame")));

  // Closing one leaves the other attached.
  second.close();
  first.send("echo 'af''ter'\n");
  EXPECT_TRUE(first.read_until("after"));
}

TEST_F(PtyBridge, AClientThatNeverReadsIsCutOffAndHoldsUpNoOne) {
  const auto id = start_shell();
  const std::string target = "/api/jobs/" + std::to_string(id) + "/pty";
  Client reader(path_);
  reader.attach(target);
  Client stalled(path_, 4096);
  stalled.attach(target);
  ASSERT_TRUE(reader.read_until("hello-history"));

  // The flood comes in steps, so that a client that reads keeps up on any load while one that
  // never reads still falls far behind.
  reader.send(
      "for i in $(seq 300); do head -c 10000 /dev/zero | tr '\\0' x; sleep 0.01; done; echo; "
      "echo 'flo''od-done'\n");
  ASSERT_TRUE(reader.read_until("flood-done"));
  EXPECT_TRUE(stalled.closed_within(10s));
  // The job and the first client go on.
  reader.send("echo 'st''ill'\n");
  EXPECT_TRUE(reader.read_until("still"));
}

TEST_F(PtyBridge, Refusals) {
  const auto plain = start_shell("api", false);
  const auto plain_text = "Job " + std::to_string(plain) + " is not running with tty=true";
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // contained in the answer
  };
  const Case cases[] = {
      {"/api/jobs/abc/pty", 400, "Cannot parse `abc`"},
      {"/api/jobs/4294967296/pty", 400, "to a `u32`"},
      {"/api/jobs/999/pty", 400, "Job 999 is not running with tty=true"},
      {"/api/jobs/" + std::to_string(plain) + "/pty", 400, plain_text},
      {"/api/services/nothing%20here/pty", 404, "No running job found for service 'nothing here'"},
      {"/api/services/api/pty", 400, "Service 'api' is not running with tty=true"},
  };
  for (const auto& c : cases) {
    Client client(path_);
    websocket::response_type res;
    EXPECT_TRUE(client.attach(c.target, res)) << c.target;
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_THAT(res.body(), HasSubstr(c.body)) << c.target;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }

  // Without upgrade headers the handshake checks refuse first, even for a terminal job.
  const auto tty = start_shell("api");
  asio::io_context io;
  Local::socket socket(io);
  socket.connect(Local::endpoint(path_));
  http::request<http::empty_body> req(http::verb::get, "/api/jobs/" + std::to_string(tty) + "/pty", 11);
  req.set(http::field::host, "localhost");
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400u);

  // The service's newest running job is the terminal one now.
  Client client(path_);
  client.attach("/api/services/api/pty");
  EXPECT_TRUE(client.read_until("hello-history"));
}

}  // namespace
}  // namespace zelk::web
