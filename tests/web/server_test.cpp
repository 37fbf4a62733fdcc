#include "web/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <semaphore>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rpc/system.hpp"
#include "support/temp_dir.hpp"

namespace zelk::web {
namespace {

// Server state with only a shutdown sender.
rpc::AppState state_with(rpc::ShutdownSender tx) {
  rpc::AppState app;
  app.shutdown_tx = std::move(tx);
  return app;
}

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A handler that waits on the blocking pool until the test lets it go.
std::binary_semaphore gate{0};
std::atomic<int> waiting{0};
rpc::RpcResult wait_for_gate(const rpc::Params&, rpc::AppState&) {
  ++waiting;
  const bool released = gate.try_acquire_for(20s);
  --waiting;
  return Json{{"released", released}};
}

// What no handler should do: throw something that is no standard exception.
rpc::RpcResult throw_int(const rpc::Params&, rpc::AppState&) { throw 7; }

const rpc::MethodTable& test_methods() {
  static const rpc::MethodTable table({{"test.wait", wait_for_gate, {}, rpc::Waits::Yes},
                                       {"test.throw", throw_int, {}, rpc::Waits::Yes},
                                       {"ping", rpc::handle_ping}});
  return table;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fd {
  int fd = -1;
  Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/sockets/zelk_proc/rpc.sock"; }

  void TearDown() override {
    stop();
    pool_.join();
    server_.reset();
  }

  void start(rpc::AppState app = {}, Settings settings = {}, const rpc::MethodTable& table = rpc::methods()) {
    server_.emplace(ctx_, pool_, path_, std::move(app), settings, table);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    loop_ = std::thread([this] { ctx_.run(); });
  }

  void stop() {
    if (!loop_.joinable()) return;
    asio::post(ctx_, [this] { server_->stop(); });
    guard_.reset();
    loop_.join();
  }

  // Runs curl on the socket; its output ends with a line holding the HTTP status.
  std::string curl(const std::string& args) const {
    const std::string command =
        "curl -sS --max-time 20 --unix-socket '" + path_ + "' -w '\\n%{http_code}' " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  std::string rpc(const std::string& body, const std::string& extra = "") const {
    return curl("-H 'Content-Type: application/json' " + extra + " --data-binary '" + body +
                "' http://zelk/rpc");
  }

  std::string file(const std::string& name, const std::string& content) const {
    const auto p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Fd connect_raw() const {
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
  asio::thread_pool pool_{2};
  std::optional<Server> server_;
  std::thread loop_;
  zelk::testing::TempDir tmp_{"zelk-web"};
  const std::string dir_ = tmp_.path().string();
  std::string path_;
};

constexpr const char* kPing = R"(["2.0",1,"ping"])";
constexpr const char* kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"version\":\"0.5.0\"}}\n200";

TEST_F(ServerTest, RoutesAndRefusals) {
  auto [tx, rx] = rpc::shutdown_channel();
  start(state_with(tx));
  tx = {};
  struct Case {
    std::string args;
    std::string out;
  } cases[] = {
      {"http://zelk/health", "{\"service\":\"zelk_proc\",\"status\":\"ok\",\"version\":\"0.5.0\"}\n200"},
      {"http://zelk/.well-known/zelkservice.json",
       "{\"description\":\"Process supervisor and job manager\","
       "\"name\":\"zelk_proc\",\"protocol\":\"openrpc\",\"socket\":"
       "\"rpc\",\"title\":\"ZelkProc Process Supervisor\",\"version\":"
       "\"0.5.0\"}\n200"},
      {"http://zelk/nothing", "\n404"},
      // A 405 names the one method of its route.
      {"-X POST -w '%header{allow}\\n%{http_code}' http://zelk/health", "GET\n405"},
      {"-w '%header{allow}\\n%{http_code}' http://zelk/rpc", "POST\n405"},
      {"-X PUT -w '%header{allow}\\n%{http_code}' http://zelk/api/jobs/1/pty", "GET\n405"},
      {"-H 'Content-Type: text/plain' -d '[\"2.0\",1,\"ping\"]' http://zelk/rpc",
       "Expected request with `Content-Type: application/json`\n415"},
      {"-H 'Content-Type: application/json' -d 'nope' http://zelk/rpc",
       "Failed to parse the request body as JSON: expected ident at line 1 column 2\n400"},
      {"-H 'Content-Type: application/json' -d '{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}' http://zelk/rpc",
       "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column "
       "33\n422"},
      {"-H 'Content-Type: application/json; charset=utf-8' -d '[\"2.0\",1,\"ping\"]' http://zelk/rpc", kPong},
      {"-H 'Content-Type: application/json' -H 'x-zelk-context: nonsense' -d '[\"2.0\",2,\"Ping\"]' "
       "http://zelk/rpc",
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"method 'Ping' not "
       "found\"}}\n200"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.out) << c.args;
  EXPECT_NE(curl("http://zelk/openrpc.json").find("\"openrpc\":\"1.2.6\"}\n200"), std::string::npos);

  EXPECT_EQ(rpc(R"(["2.0",3,"system.shutdown",[true]])"),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"ok\":true}}\n200");
  EXPECT_EQ(rx.value(), rpc::ShutdownRequest::Force);
  EXPECT_FALSE(rx.closed());
  stop();
  EXPECT_TRUE(rx.closed());  // the server held the only sender
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(ServerTest, KeepAliveChunkedBodiesAndContinue) {
  start();
  const auto two = curl("-v http://zelk/health http://zelk/health");
  EXPECT_NE(two.find("Re-using existing connection"), std::string::npos) << two;

  const auto chunked = rpc(kPing, "-H 'Transfer-Encoding: chunked'");
  EXPECT_EQ(chunked, kPong);

  const auto go_on = rpc(kPing, "-v -H 'Expect: 100-continue'");
  EXPECT_NE(go_on.find("HTTP/1.1 100 Continue"), std::string::npos) << go_on;
  EXPECT_TRUE(go_on.ends_with(kPong)) << go_on;

  // Two requests with bodies on one connection, the second after a refusal that read its body.
  const auto both =
      curl("-v -H 'Content-Type: application/json' -d 'nope' http://zelk/rpc --next --unix-socket '" + path_ +
           "' -H 'Content-Type: application/json' -d '[\"2.0\",1,\"ping\"]' http://zelk/rpc");
  EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
  EXPECT_NE(both.find(R"({"jsonrpc":"2.0","id":1,"result":{"version":"0.5.0"}})"), std::string::npos) << both;

  // A client that stops writing after its request reads its answer and then the end, nothing more.
  Fd half = connect_raw();
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(half.fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  ASSERT_EQ(::shutdown(half.fd, SHUT_WR), 0);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(half.fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with(R"("version":"0.5.0"})")) << answer;
}

TEST_F(ServerTest, BodiesUpToTwoMebibytes) {
  start();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::size_t limit = 2 * 1024 * 1024;
  const auto fits = file("fits.json", ping + std::string(limit - ping.size(), ' '));
  const auto over = file("over.json", ping + std::string(limit - ping.size() + 1, ' '));
  const std::string json = "-H 'Content-Type: application/json' ";
  EXPECT_EQ(curl(json + "--data-binary @" + fits + " http://zelk/rpc"), kPong);
  EXPECT_EQ(curl(json + "-H 'Transfer-Encoding: chunked' --data-binary @" + fits + " http://zelk/rpc"),
            kPong);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded\n413";
  EXPECT_EQ(curl(json + "--data-binary @" + over + " http://zelk/rpc"), too_large);
  EXPECT_EQ(curl(json + "-H 'Transfer-Encoding: chunked' --data-binary @" + over + " http://zelk/rpc"),
            too_large);
  EXPECT_EQ(rpc(kPing), kPong);
}

TEST_F(ServerTest, AStalledClientHoldsUpNobodyAndTimesOut) {
  Settings settings;
  settings.request_timeout = 300ms;
  start({}, settings);
  Fd stalled = connect_raw();
  const std::string partial =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{";
  ASSERT_EQ(::write(stalled.fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  Fd idle = connect_raw();
  EXPECT_EQ(rpc(kPing), kPong);
  char byte;
  EXPECT_EQ(::read(stalled.fd, &byte, 1), 0);  // closed by the server once its time ran out
}

TEST_F(ServerTest, AWaitingMethodDelaysNoPing) {
  start({}, {}, test_methods());
  auto waited = std::async(std::launch::async, [this] { return rpc(R"(["2.0",7,"test.wait"])"); });
  ASSERT_TRUE(eventually([] { return waiting == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc(kPing), kPong);
  const auto ping_time = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(ping_time, 2s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(waited.get(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"released\":true}}\n200");
  EXPECT_EQ(rpc(R"(["2.0",8,"test.throw"])"),
            "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32603,\"message\":\"task join error: "
            "unknown exception\"}}\n200");
}

TEST_F(ServerTest, RunningOutOfDescriptorsStopsNothing) {
  Settings settings;
  settings.accept_retry = 20ms;
  start({}, settings);
  // One request first: the asan build checks an object's dynamic type through a pipe the first time
  // it meets the type, and with no descriptor left that check fails on sound objects.
  ASSERT_EQ(rpc(kPing), kPong);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Connect until this process has no descriptor left: the server, sharing the limit, cannot
  // accept the last connections while they wait in the backlog.
  std::vector<Fd> clients;
  for (;;) {
    Fd c{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (c.fd < 0) break;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    clients.push_back(std::move(c));
  }
  ASSERT_GT(clients.size(), 10u);
  Fd last = std::move(clients.back());
  clients.resize(clients.size() / 2);  // frees descriptors on both sides
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(last.fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(last.fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_EQ(rpc(kPing), kPong);
}

TEST_F(ServerTest, AStaleSocketIsReplacedWithMode0770WhateverTheUmask) {
  fs::create_directories(fs::path(path_).parent_path());
  {
    // A socket bound and closed: its file stays, and nobody answers on it.
    const Fd stale{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const mode_t old = ::umask(0);
  start();
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(rpc(kPing), kPong);
}

TEST_F(ServerTest, AFailedStartReleasesTheShutdownSender) {
  fs::create_directories(fs::path(path_).parent_path());
  fs::create_symlink(dir_ + "/missing", path_);  // no socket: never removed, so the start fails
  auto [tx, rx] = rpc::shutdown_channel();
  Server server(ctx_, pool_, path_, state_with(tx), {});
  tx = {};
  auto started = server.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "File exists (os error 17)");
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace zelk::web
