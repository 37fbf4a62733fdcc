// A service's readiness probe: one flat JSON object in which the target's tag "kind", the target's
// one member and the probe's timing stand side by side. It has no positional form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace zelk {

// The four kinds of target; each has exactly one member, required and taken as written.
struct TcpProbe : json::Record<TcpProbe> {
  static constexpr std::string_view tag = "tcp";
  std::string address;  // host and port
  static const json::Fields<TcpProbe>& fields();
};

struct HttpProbe : json::Record<HttpProbe> {
  static constexpr std::string_view tag = "http";
  std::string url;
  static const json::Fields<HttpProbe>& fields();
};

struct OpenRpcSocketProbe : json::Record<OpenRpcSocketProbe> {
  static constexpr std::string_view tag = "open_rpc_socket";
  std::string socket;  // path of the Unix socket
  static const json::Fields<OpenRpcSocketProbe>& fields();
};

struct OpenRpcHttpProbe : json::Record<OpenRpcHttpProbe> {
  static constexpr std::string_view tag = "open_rpc_http";
  std::string url;
  static const json::Fields<OpenRpcHttpProbe>& fields();
};

using ServiceProbeKind = std::variant<TcpProbe, HttpProbe, OpenRpcSocketProbe, OpenRpcHttpProbe>;

struct ServiceProbe : json::Record<ServiceProbe> {
  ServiceProbeKind kind;
  std::uint64_t interval_ms = 5000;
  std::uint64_t timeout_ms = 1000;
  std::uint32_t consecutive_failures_to_red = 3;  // failed probes in a row before unhealthy

  static const json::Fields<ServiceProbe>& fields();
};

}  // namespace zelk
