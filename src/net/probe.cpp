/*
 * Opens one connection per probe and turns the outcome into success, a time-out or a described
 * connect failure. A service probe or health check is first reduced to a target; run_probe then
 * fixes a single deadline, chooses the Unix or the TCP path, and connect_once makes each attempt.
 * Host names are looked up on the blocking pool and the answer is posted back, so the result is
 * written and read on the coroutine's executor alone and needs no lock. An absent deadline means
 * waiting without limit.
 */
#include "net/probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace zelk::net {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using boost::system::error_code;
using Outcome = Result<void, HealthCheckError>;

// EAGAIN stands without EWOULDBLOCK because on Linux both are the same number, and a second label
// would not compile.
std::string_view io_kind_of(int code) {
  switch (code) {
    case ECONNREFUSED: return "ConnectionRefused";
    case EAGAIN: return "WouldBlock";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case ETIMEDOUT: return "TimedOut";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case ENAMETOOLONG: return "InvalidFilename";
    default: return "Uncategorized";
  }
}

bool blank(std::string_view text) { return trim(text).empty(); }

// The waits in this code store their error in a variable instead of throwing, so an aborted probe
// would otherwise run on and report the abort as a health result.
void throw_if_aborted(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// One connection attempt to `endpoint` before `deadline`; the socket is closed again at once.
// The connect is made here, not by Asio, which takes EAGAIN (a Unix listener whose queue is full)
// for a connection in progress and then finds no error on the socket: only a connection in
// progress is waited for, and every other failure is the result. What the timer's handler touches
// is shared, so a late handler never reaches a finished frame.
template <class Protocol>
asio::awaitable<Outcome> connect_once(typename Protocol::endpoint endpoint, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<typename Protocol::socket>(ex);
  error_code ec;
  socket->open(endpoint.protocol(), ec);
  // Without this the connect below would block the executor's thread, and the deadline with it.
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return unexpected(HealthCheckError::os(ec.value()));
  int failure = 0;
  if (::connect(socket->native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    failure = errno;
  // An interrupted connect carries on in the kernel just as one in progress does, so it is waited
  // for, not called again. Any other outcome, success included, is already final and never looks
  // at the deadline.
  if (failure == EINPROGRESS || failure == EINTR) {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ex);
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([socket, timed_out](error_code cancelled) {
        // Cancelling the timer runs this handler too, with an error; the flag must stay false
        // then.
        if (cancelled) return;
        *timed_out = true;
        error_code ignored;
        // Closing the socket is what ends the pending wait. The wait then reports an abort, and
        // only the flag tells that it was the deadline.
        socket->close(ignored);
      });
    }
    co_await socket->async_wait(Protocol::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    // Comes before the other tests because an abort of the caller also leaves an error in ec,
    // which would pass for a failed connection.
    throw_if_aborted(co_await asio::this_coro::cancellation_state);
    if (*timed_out) co_return unexpected(HealthCheckError::timeout());
    // Becoming writable only means that the attempt has ended. SO_ERROR holds how: 0 when
    // connected, or for example 111 (ECONNREFUSED) when nobody listens.
    failure = ec ? ec.value() : 0;
    socklen_t size = sizeof failure;
    if (!ec && ::getsockopt(socket->native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
      failure = errno;
  }
  error_code ignored;
  socket->close(ignored);
  if (failure != 0) co_return unexpected(HealthCheckError::os(failure));
  co_return Outcome{};
}

asio::awaitable<Outcome> connect_unix(const std::string& path, Deadline deadline) {
  // Tested first because the endpoint's constructor throws on a path that does not fit. With the
  // 108 bytes of sun_path on Linux, 107 characters pass and 108 are refused, which leaves room for
  // the closing NUL.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return unexpected(HealthCheckError::simple("InvalidInput", "path must be shorter than SUN_LEN"));
  co_return co_await connect_once<asio::local::stream_protocol>(asio::local::stream_protocol::endpoint(path),
                                                                deadline);
}

// The system resolver's answer for a host and port.
struct Resolved {
  // Can be empty without an error, when no returned address was usable; connect_tcp reports that
  // case itself.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::optional<HealthCheckError> error;
};

// Blocks for as long as the system resolver takes, so it belongs on the pool and never on the
// executor's thread.
Resolved resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Resolved out;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string message = std::string("failed to lookup address information: ") + ::gai_strerror(rc);
    // EAI_SYSTEM says that the reason is in errno, so it is described by number as a failed
    // connect is; other codes have only the resolver's text.
    out.error =
        rc == EAI_SYSTEM ? HealthCheckError::os(errno) : HealthCheckError::custom("Uncategorized", message);
    return out;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    // The copy fills raw bytes only; resize gives the endpoint its length, which differs between
    // IPv4 and IPv6. The port is already in the copied address, since it was passed to the lookup.
    endpoint.resize(a->ai_addrlen);
    out.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

// Resolves on the pool; nothing when the deadline passes first (the lookup then ends unobserved).
asio::awaitable<std::optional<Resolved>> resolve_within(std::string host, std::string port, Deadline deadline,
                                                        asio::thread_pool& blocking) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    // The timer serves as a signal: set to the end of time, it wakes the coroutine only when
    // cancelled, unless a deadline replaces that expiry.
    explicit State(asio::any_io_executor e) : wake(e, Clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Resolved> result;
  };
  auto state = std::make_shared<State>(ex);
  if (deadline) state->wake.expires_at(*deadline);
  // Everything the lookup needs is moved or shared into the handler, because it may still be
  // running when the coroutine has timed out and gone.
  asio::post(blocking, [state, ex, host = std::move(host), port = std::move(port)] {
    auto answer = resolve(host, port);
    asio::post(ex, [state, answer = std::move(answer)]() mutable {
      state->result = std::move(answer);
      // Ends the wait early. The wait's error is the same for an answer and for an abort, so it is
      // not looked at: the cancellation state and the presence of a result decide.
      state->wake.cancel();
    });
  });
  error_code ec;
  // The answer is posted to this executor, so it cannot arrive between the test and the wait.
  if (!state->result) co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(co_await asio::this_coro::cancellation_state);
  co_return state->result;
}

asio::awaitable<Outcome> connect_tcp(const std::string& address, Deadline deadline,
                                     asio::thread_pool& blocking) {
  error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // A literal address: "a.b.c.d:port" or "[v6]:port".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return unexpected(HealthCheckError::simple("InvalidInput", "invalid socket address"));
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  // The size test keeps front() and back() off an empty host, as in ":80".
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string literal = bracketed ? host.substr(1, host.size() - 2) : host;
  auto ip = asio::ip::make_address(literal, ec);
  // IPv6 counts as a literal only in brackets and IPv4 only without them. A bare "::1:80" splits
  // at its last colon into "::1" and "80" and goes to the resolver.
  const bool literal_ok = !ec && (bracketed ? ip.is_v6() : ip.is_v4());
  const auto port = parse_unsigned<std::uint16_t>(port_text);
  if (literal_ok && port) {
    endpoints.emplace_back(ip, *port);
  } else {
    if (!port) co_return unexpected(HealthCheckError::simple("InvalidInput", "invalid port value"));
    auto resolved = co_await resolve_within(std::move(host), std::to_string(*port), deadline, blocking);
    if (!resolved) co_return unexpected(HealthCheckError::timeout());
    if (resolved->error) co_return unexpected(std::move(*resolved->error));
    endpoints = std::move(resolved->endpoints);
  }
  if (endpoints.empty())
    co_return unexpected(HealthCheckError::custom("InvalidInput", "could not resolve to any address"));
  // Replaced in the first round at the latest, since the list is not empty here.
  Outcome last;
  for (const auto& endpoint : endpoints) {
    last = co_await connect_once<asio::ip::tcp>(endpoint, deadline);
    // A time-out ends the loop because the next address would start with the deadline already
    // spent. After other failures the next address is tried, and the last one's error is the one
    // reported.
    if (last || last.error().kind == HealthCheckError::Kind::Timeout) co_return last;
  }
  co_return last;
}

}  // namespace

ProbeConfig ProbeConfig::from_service_probe(const ServiceProbe& probe) {
  ProbeConfig config;
  config.kind = std::visit(
      [](const auto& target) -> ProbeKind {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, TcpProbe>) return TcpTarget{target.address};
        if constexpr (std::is_same_v<T, HttpProbe>) return HttpTarget{target.url};
        if constexpr (std::is_same_v<T, OpenRpcSocketProbe>) return OpenRpcSocketTarget{target.socket};
        if constexpr (std::is_same_v<T, OpenRpcHttpProbe>) return OpenRpcHttpTarget{target.url};
      },
      probe.kind);
  config.interval_ms = probe.interval_ms;
  config.timeout_ms = probe.timeout_ms;
  // start_period_ms stays 0, as a service probe sets none.
  config.failure_threshold = std::max<std::uint32_t>(probe.consecutive_failures_to_red, 1);
  return config;
}

std::optional<ProbeConfig> ProbeConfig::from_health_check(const HealthCheck& check) {
  ProbeConfig config;
  if (check.health_check_policy) {
    config.interval_ms = check.health_check_policy->interval_ms;
    config.timeout_ms = check.health_check_policy->timeout_ms;
    config.start_period_ms = check.health_check_policy->start_period_ms;
    // Taken as given, unlike the threshold of a service probe, which is raised to at least 1.
    config.failure_threshold = check.health_check_policy->retries;
  } else {
    config.interval_ms = 10000;
    config.timeout_ms = 5000;
    config.failure_threshold = 3;
  }
  // Blankness is judged on the trimmed text, but the target keeps the text as it was written.
  if (!blank(check.openrpc_socket)) {
    config.kind = OpenRpcSocketTarget{check.openrpc_socket};
  } else if (!blank(check.openrpc_http_url)) {
    config.kind = OpenRpcHttpTarget{check.openrpc_http_url};
  } else if (!blank(check.http_url)) {
    config.kind = HttpTarget{check.http_url};
  } else if (check.tcp_port != 0) {
    config.kind = TcpTarget{"127.0.0.1:" + std::to_string(check.tcp_port)};
  } else {
    return std::nullopt;
  }
  return config;
}

HealthCheckError HealthCheckError::os(int code) {
  HealthCheckError e;
  e.kind = Kind::Connect;
  e.repr = Repr::Os;
  e.code = code;
  e.io_kind = io_kind_of(code);
  e.message = ::strerror(code);
  return e;
}

HealthCheckError HealthCheckError::simple(std::string io_kind, std::string message) {
  HealthCheckError e;
  e.kind = Kind::Connect;
  e.repr = Repr::Simple;
  e.io_kind = std::move(io_kind);
  e.message = std::move(message);
  return e;
}

// Differs from simple() only in repr, which text() ignores and debug() shows.
HealthCheckError HealthCheckError::custom(std::string io_kind, std::string message) {
  HealthCheckError e = simple(std::move(io_kind), std::move(message));
  e.repr = Repr::Custom;
  return e;
}

std::string HealthCheckError::text() const {
  if (kind == Kind::Timeout) return "timeout";
  return "connect: " + (repr == Repr::Os ? os_error(code) : message);
}

// Code 111 gives "Connect(Os { code: 111, kind: ConnectionRefused, message: ", then the quoted
// message and the closing brackets.
std::string HealthCheckError::debug() const {
  if (kind == Kind::Timeout) return "Timeout";
  switch (repr) {
    case Repr::Os:
      return "Connect(Os { code: " + std::to_string(code) + ", kind: " + io_kind +
             ", message: " + debug_quoted(message) + " })";
    case Repr::Simple:
      return "Connect(Error { kind: " + io_kind + ", message: " + debug_quoted(message) + " })";
    case Repr::Custom:
      return "Connect(Custom { kind: " + io_kind + ", error: " + debug_quoted(message) + " })";
  }
  return "Connect";
}

std::string url_host_part(std::string_view url) {
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.starts_with("https://")) url.remove_prefix(8);
  return std::string(url.substr(0, url.find('/')));
}

std::optional<std::string> http_unix_socket(std::string_view url) {
  constexpr std::string_view prefix = "http+unix://";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  if (auto at = url.find(".sock/"); at != std::string_view::npos) return std::string(url.substr(0, at + 5));
  return std::string(url);
}

std::optional<Clock::time_point> deadline_after(std::uint64_t ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // The comparison is made in milliseconds before adding, since the clock's finer ticks would
  // overflow on a huge value. Callers here take the empty result as no limit.
  if (ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

asio::awaitable<Result<void, HealthCheckError>> run_probe(const ProbeConfig& config,
                                                          asio::thread_pool& blocking) {
  // Taken once, so that the lookup and all connection attempts together stay within timeout_ms.
  const Deadline deadline = deadline_after(config.timeout_ms);
  if (const auto* tcp = std::get_if<TcpTarget>(&config.kind))
    co_return co_await connect_tcp(tcp->address, deadline, blocking);
  if (const auto* sock = std::get_if<OpenRpcSocketTarget>(&config.kind))
    co_return co_await connect_unix(sock->socket, deadline);
  if (const auto* http = std::get_if<HttpTarget>(&config.kind)) {
    if (auto path = http_unix_socket(http->url)) co_return co_await connect_unix(*path, deadline);
    // The temporary host string lives until the awaited call has finished, which connect_tcp
    // relies on, as it takes the address by reference.
    co_return co_await connect_tcp(url_host_part(http->url), deadline, blocking);
  }
  // The other three alternatives have returned by now, so this get cannot throw for a variant that
  // holds a value.
  const auto& rpc = std::get<OpenRpcHttpTarget>(config.kind);
  co_return co_await connect_tcp(url_host_part(rpc.url), deadline, blocking);
}

}  // namespace zelk::net
