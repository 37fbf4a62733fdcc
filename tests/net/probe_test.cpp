/*
 * Checks probe configuration and probing against real local sockets, with no server code behind
 * them. The ProbeConfigs tests are pure: they build configs, cut URLs and render errors. The
 * ProbeTest cases go through the fixture's probe(), which runs one coroutine to its end on the
 * test's own io_context and hands back its result. Their listeners never accept, so a pass shows
 * that a connect succeeded and nothing about a reply. Error numbers and texts are those of Linux.
 */
#include "net/probe.hpp"
#include "os/fd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <optional>

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using Outcome = Result<void, HealthCheckError>;

class ProbeTest : public ::testing::Test {
 protected:
  // Blocks until the probe has finished. The completion handler writes to locals of this frame,
  // which is sound because run() returns only when no work is left on ctx_.
  Outcome probe(ProbeKind kind, std::uint64_t timeout_ms = 2000) {
    ProbeConfig config;
    config.kind = std::move(kind);
    config.timeout_ms = timeout_ms;
    std::optional<Outcome> out;
    asio::co_spawn(ctx_, run_probe(config, pool_), [&](std::exception_ptr e, Outcome r) {
      // A null exception_ptr means the coroutine returned normally; failed probes must arrive as
      // an error in r, not as an exception.
      EXPECT_FALSE(e);
      out = std::move(r);
    });
    // run() leaves the context stopped once it is out of work. Without restart(), the second probe
    // of a test would return at once and leave out empty.
    ctx_.restart();
    ctx_.run();
    EXPECT_TRUE(out);
    // An empty out has already failed the expectation above; value_or merely avoids reading an
    // empty optional.
    return out.value_or(Outcome{});
  }

  // A loopback port where nothing listens: bound once, then released.
  std::uint16_t free_port() {
    // Port 0 lets the kernel choose a port. The number is read before the acceptor closes at the
    // end of the function.
    asio::ip::tcp::acceptor a(ctx_, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }

  zelk::testing::TempDir tmp_{"zelk-probe"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.path();
  asio::io_context ctx_;
  asio::thread_pool pool_{2};
};

TEST(ProbeConfigs, HealthChecksPickTheFirstTargetThatIsNotBlank) {
  HealthCheck both;
  both.openrpc_socket = "/run/a.sock";
  both.http_url = "http://127.0.0.1:1/";
  // The socket wins over the URL when both are set. With no policy given, the defaults below
  // apply.
  auto socket = ProbeConfig::from_health_check(both);
  ASSERT_TRUE(socket);
  EXPECT_EQ(std::get<OpenRpcSocketTarget>(socket->kind).socket, "/run/a.sock");
  EXPECT_EQ(socket->interval_ms, 10000u);
  EXPECT_EQ(socket->timeout_ms, 5000u);
  EXPECT_EQ(socket->start_period_ms, 0u);
  EXPECT_EQ(socket->failure_threshold, 3u);

  HealthCheck blank_socket;
  blank_socket.openrpc_socket = " ";
  blank_socket.tcp_port = 9000;
  blank_socket.health_check_policy = HealthCheckPolicy{};
  // Zero retries is kept as a threshold of 0, whereas a service probe further down raises 0 to 1.
  blank_socket.health_check_policy->retries = 0;
  blank_socket.health_check_policy->start_period_ms = 7;
  auto tcp = ProbeConfig::from_health_check(blank_socket);
  ASSERT_TRUE(tcp);
  // The blank socket is passed over, and the bare port 9000 becomes a loopback address.
  EXPECT_EQ(std::get<TcpTarget>(tcp->kind).address, "127.0.0.1:9000");
  EXPECT_EQ(tcp->failure_threshold, 0u);
  EXPECT_EQ(tcp->start_period_ms, 7u);

  HealthCheck rpc_url;
  rpc_url.openrpc_http_url = " http://h:1 ";
  rpc_url.http_url = "http://other:2";
  // Spaces count only when deciding whether a target is blank; the chosen URL keeps its own.
  EXPECT_EQ(std::get<OpenRpcHttpTarget>(ProbeConfig::from_health_check(rpc_url)->kind).url, " http://h:1 ");

  EXPECT_FALSE(ProbeConfig::from_health_check(HealthCheck{}));

  ServiceProbe service;
  service.kind = HttpProbe{};
  std::get<HttpProbe>(service.kind).url = "http://x:1";
  service.consecutive_failures_to_red = 0;
  const auto from_service = ProbeConfig::from_service_probe(service);
  EXPECT_EQ(std::get<HttpTarget>(from_service.kind).url, "http://x:1");
  EXPECT_EQ(from_service.failure_threshold, 1u);
  EXPECT_EQ(from_service.interval_ms, 5000u);
  EXPECT_EQ(from_service.timeout_ms, 1000u);
}

TEST(ProbeConfigs, UrlsReduceToHostAndPortOrToASocket) {
  const std::pair<const char*, const char*> hosts[] = {
      {"http://127.0.0.1:8080/health", "127.0.0.1:8080"},
      {"http://http://h:1", "h:1"},
      {"https://h:443/x", "h:443"},
      {"http://https://h:1/", "h:1"},
      {"h:2", "h:2"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(url_host_part(url), host) << url;
  EXPECT_EQ(http_unix_socket("http+unix:///tmp/a.sock/status"), "/tmp/a.sock");
  EXPECT_EQ(http_unix_socket("http+unix:///tmp/a.sock"), "/tmp/a.sock");
  // The path ends at the first ".sock" that a slash follows, so the later "c.sock" belongs to the
  // request path.
  EXPECT_EQ(http_unix_socket("http+unix:///tmp/b.sock/c.sock/d"), "/tmp/b.sock");
  EXPECT_FALSE(http_unix_socket("HTTP+UNIX:///tmp/a.sock"));
}

TEST(ProbeConfigs, ErrorsRenderAsTextAndDebugForms) {
  EXPECT_EQ(HealthCheckError::timeout().text(), "timeout");
  EXPECT_EQ(HealthCheckError::timeout().debug(), "Timeout");
  const auto refused = HealthCheckError::os(ECONNREFUSED);
  EXPECT_EQ(refused.text(), "connect: Connection refused (os error 111)");
  EXPECT_EQ(refused.debug(),
            "Connect(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })");
  // The simple and custom forms differ only in debug output: the first labels its text "message",
  // the second "error".
  EXPECT_EQ(HealthCheckError::simple("InvalidInput", "invalid socket address").debug(),
            "Connect(Error { kind: InvalidInput, message: \"invalid socket address\" })");
  EXPECT_EQ(HealthCheckError::custom("InvalidInput", "could not resolve to any address").debug(),
            "Connect(Custom { kind: InvalidInput, error: \"could not resolve to any address\" })");
}

TEST_F(ProbeTest, UnixSocketsPassWhenSomethingListens) {
  const std::string path = (dir_ / "a.sock").string();
  // Constructing the acceptor binds and listens. The kernel completes connects from the queue, so
  // no accept is needed for the probes to pass.
  asio::local::stream_protocol::acceptor listener(ctx_, asio::local::stream_protocol::endpoint(path));
  EXPECT_TRUE(probe(OpenRpcSocketTarget{path}));
  EXPECT_TRUE(probe(HttpTarget{"http+unix://" + path + "/status"}));
  EXPECT_TRUE(probe(HttpTarget{"http+unix://" + path}));

  const auto missing = probe(OpenRpcSocketTarget{(dir_ / "none.sock").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "connect: No such file or directory (os error 2)");
  // A folder is not a socket.
  EXPECT_FALSE(probe(OpenRpcSocketTarget{dir_.string()}));
}

TEST_F(ProbeTest, AUnixListenerWithAFullQueueFails) {
  // Nothing accepts, so once the queue holds its one connection a further connect fails at once
  // with EAGAIN, which leaves no error on the socket to find afterwards.
  const std::string path = (dir_ / "full.sock").string();
  os::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy stops one byte short, so the path stays NUL-terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const auto* any = reinterpret_cast<const sockaddr*>(&addr);
  ASSERT_EQ(::bind(listener.get(), any, sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<os::Fd> queued;
  for (bool full = false; !full;) {
    // Bounds the loop, so a queue that never fills fails the test instead of spinning.
    ASSERT_LT(queued.size(), 8u);
    // Non-blocking, because a blocking connect would wait for room in the queue rather than return
    // EAGAIN.
    os::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    full = ::connect(client.get(), any, sizeof addr) != 0;
    if (full) {
      ASSERT_EQ(errno, EAGAIN);
    }
    queued.push_back(std::move(client));
  }
  // Both kinds end at the same socket file and must report the same error.
  for (const ProbeKind& kind :
       {ProbeKind{OpenRpcSocketTarget{path}}, ProbeKind{HttpTarget{"http+unix://" + path}}}) {
    const auto out = probe(kind);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "connect: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(out.error().debug(),
              "Connect(Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" })");
  }
}

TEST_F(ProbeTest, TcpChecksConnectOnlyAndReportRefusals) {
  asio::ip::tcp::acceptor listener(ctx_, {asio::ip::address_v4::loopback(), 0});
  const std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  EXPECT_TRUE(probe(TcpTarget{address}));
  EXPECT_TRUE(probe(HttpTarget{"http://" + address + "/health"}));
  // Passes although the listener speaks no TLS, since an https URL is also only connected to.
  EXPECT_TRUE(probe(OpenRpcHttpTarget{"https://" + address}));
  EXPECT_TRUE(probe(TcpTarget{"localhost:" + std::to_string(listener.local_endpoint().port())}));

  const auto refused = probe(TcpTarget{"127.0.0.1:" + std::to_string(free_port())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused (os error 111)");

  // An address without a port is an invalid socket address; one with a colon but no usable number
  // is an invalid port. The upper-case scheme is not recognised as a Unix socket and falls into
  // the second group, as does 70000, which exceeds 65535.
  const std::pair<ProbeKind, const char*> invalid[] = {
      {OpenRpcHttpTarget{"http://127.0.0.1/x"}, "connect: invalid socket address"},
      {HttpTarget{"http://localhost"}, "connect: invalid socket address"},
      {HttpTarget{"HTTP+UNIX:///tmp/a.sock"}, "connect: invalid port value"},
      {TcpTarget{"127.0.0.1:70000"}, "connect: invalid port value"},
  };
  for (const auto& [kind, text] : invalid) {
    const auto out = probe(kind);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().text(), text);
  }
}

TEST_F(ProbeTest, AConnectionThatHangsEndsAtTheLimit) {
  // With a backlog of 0 and nothing accepting, the kernel soon drops further connection requests.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // The bind above left the port at 0, so the address is read back to learn which one the kernel
  // assigned.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::optional<HealthCheckError> error;
  // The first probes may still connect while the queue has room. The loop stops at the first
  // error, and with a limit of 200 ms each, eight tries take about 1.6 seconds.
  for (int i = 0; i < 8 && !error; ++i) {
    if (auto out = probe(TcpTarget{address}, 200); !out) error = out.error();
  }
  ::close(fd);
  ASSERT_TRUE(error);
  // Any other failure, such as a refusal, would also have ended the loop, so the kind is checked.
  EXPECT_EQ(error->kind, HealthCheckError::Kind::Timeout);
  EXPECT_EQ(error->text(), "timeout");
}

}  // namespace
}  // namespace zelk::net
