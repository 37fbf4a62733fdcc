#include "records/service_probe.hpp"

namespace zelk {

using json::field;

const json::Fields<TcpProbe>& TcpProbe::fields() {
  static const json::Fields<TcpProbe> table{"TcpProbe", field("address", &TcpProbe::address).required()};
  return table;
}

const json::Fields<HttpProbe>& HttpProbe::fields() {
  static const json::Fields<HttpProbe> table{"HttpProbe", field("url", &HttpProbe::url).required()};
  return table;
}

const json::Fields<OpenRpcSocketProbe>& OpenRpcSocketProbe::fields() {
  static const json::Fields<OpenRpcSocketProbe> table{
      "OpenRpcSocketProbe", field("socket", &OpenRpcSocketProbe::socket).required()};
  return table;
}

const json::Fields<OpenRpcHttpProbe>& OpenRpcHttpProbe::fields() {
  static const json::Fields<OpenRpcHttpProbe> table{"OpenRpcHttpProbe",
                                                    field("url", &OpenRpcHttpProbe::url).required()};
  return table;
}

const json::Fields<ServiceProbe>& ServiceProbe::fields() {
  static const json::Fields<ServiceProbe> table{
      "ServiceProbe",
      json::tagged("kind", &ServiceProbe::kind),
      field("interval_ms", &ServiceProbe::interval_ms),
      field("timeout_ms", &ServiceProbe::timeout_ms),
      field("consecutive_failures_to_red", &ServiceProbe::consecutive_failures_to_red),
  };
  return table;
}

}  // namespace zelk
