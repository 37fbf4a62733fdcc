// Probes: one connection attempt under a time limit, closed as soon as it is established. Nothing
// is sent or read, so an HTTP address only names where to connect. A service's readiness probe and
// an action's health checks both resolve to a `ProbeConfig`; the runner never retries or logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "records/action_policies.hpp"
#include "records/service_probe.hpp"

namespace zelk::net {

namespace asio = boost::asio;

struct TcpTarget {
  std::string address;  // host and port
};
// A TCP connection to the URL's host and port, or, for "http+unix://", to the socket it names.
struct HttpTarget {
  std::string url;
};
struct OpenRpcSocketTarget {
  std::string socket;  // path, used as given; a leading NUL names an abstract socket
};
struct OpenRpcHttpTarget {
  std::string url;
};
using ProbeKind = std::variant<TcpTarget, HttpTarget, OpenRpcSocketTarget, OpenRpcHttpTarget>;

struct ProbeConfig {
  ProbeKind kind;
  std::uint64_t interval_ms = 0;
  std::uint64_t timeout_ms = 0;  // the limit of one check
  std::uint64_t start_period_ms = 0;
  std::uint32_t failure_threshold = 0;

  // Cannot fail; a threshold of 0 becomes 1.
  static ProbeConfig from_service_probe(const ServiceProbe& probe);
  // Absent when the check names no target. The socket, then the OpenRPC URL, then the HTTP URL,
  // then the TCP port on 127.0.0.1, each only when not blank.
  static std::optional<ProbeConfig> from_health_check(const HealthCheck& check);
};

// Why one check failed: its limit ran out, or the connection (or the address) failed.
struct HealthCheckError {
  enum class Kind : std::uint8_t { Timeout, Connect };
  // How the failure of a connection is described: by an error number, by a fixed message, or by a
  // message carried as a custom error.
  enum class Repr : std::uint8_t { Os, Simple, Custom };

  Kind kind = Kind::Timeout;
  Repr repr = Repr::Os;
  int code = 0;         // Os only
  std::string io_kind;  // "ConnectionRefused", "InvalidInput", ...
  std::string message;  // the description (Os: of the number, without the number)

  static HealthCheckError timeout() { return {}; }
  static HealthCheckError os(int code);
  static HealthCheckError simple(std::string io_kind, std::string message);
  static HealthCheckError custom(std::string io_kind, std::string message);

  // "timeout", or "connect: " and the message ("Connection refused (os error 111)").
  std::string text() const;
  // "Timeout", or "Connect(" and the error's structured description and ")".
  std::string debug() const;
  bool operator==(const HealthCheckError&) const = default;
};

// The host and port of an HTTP URL: without its leading "http://" and "https://" repetitions, up
// to its first "/".
std::string url_host_part(std::string_view url);
// The socket an "http+unix://" URL names, or nothing for any other URL.
std::optional<std::string> http_unix_socket(std::string_view url);

// One check. Runs on the calling coroutine's executor, which must be single-threaded; names are
// resolved on `blocking`. An abort of the caller ends it at once.
asio::awaitable<Result<void, HealthCheckError>> run_probe(const ProbeConfig& config,
                                                          asio::thread_pool& blocking);

// A time point `ms` from now, or nothing when that cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t ms);

}  // namespace zelk::net
