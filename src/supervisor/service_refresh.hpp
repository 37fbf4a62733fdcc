// The refresh of each service's runtime state: whether its readiness marker exists, whether the
// sockets it declares exist, and what its probe says. The supervisor runs it every few seconds;
// the service status methods read what it leaves in the shared table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "net/probe.hpp"
#include "supervisor/service_state.hpp"

namespace zelk::supervisor {

// "SocketMissing { socket: \"a\" }" or "ProbeFailed { consecutive_failures: 3, last_error: \"...\" }".
std::string health_debug(const ServiceHealth& health);

// The probe's outcome as the refresh records it; an error text on failure.
using ProbeOutcome = Result<void, std::string>;

// The entry after one refresh: the counters moved by the probe's outcome (none without a probe),
// then the verdict, where a missing socket comes before the probe's failures.
void apply_refresh(ServiceRuntimeState& state, const std::optional<ServiceProbe>& probe,
                   const std::optional<ProbeOutcome>& outcome,
                   const std::optional<std::string>& missing_socket);

// Runs the probe under a limit of its own time-out plus 500 ms; a probe still running then fails
// with "supervisor wall-timeout". Errors are the probe's debug form.
boost::asio::awaitable<ProbeOutcome> probe_service(const ServiceProbe& probe,
                                                   boost::asio::thread_pool& blocking);

// The stored services as a refresh last read them. Each refresh would otherwise read and decode
// every definition again; they are read again only once the store's change stamp has moved.
class ServiceListing {
 public:
  Result<std::shared_ptr<const std::vector<ServiceConfig>>, db::DbError> read(const db::Db& db);

 private:
  std::optional<db::ChangeStamp> stamp_;
  std::shared_ptr<const std::vector<ServiceConfig>> services_;
};

// One refresh of every stored service, all at once; it ends when the last probe has.
boost::asio::awaitable<void> refresh_service_states(const db::Db& db, ServiceListing& listing,
                                                    ServiceStates& states,
                                                    boost::asio::thread_pool& blocking);

}  // namespace zelk::supervisor
