// The refresh of each service's runtime state: whether its readiness marker exists, whether the
// sockets it declares exist, and what its probe says. The supervisor's ticks drive it, every few
// seconds for each service; the service status methods read what it leaves in the shared table.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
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

// The refresh of every stored service's state, each service on its own. The services without a
// probe are refreshed together in place, `period` after the end of the last such pass, which also
// reads the listing again; a service with a probe is refreshed by a task of its own, `period`
// after its own last refresh ended. A probe that hangs so holds up only its own service. Jobs loop
// only.
class ServiceRefresh {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceRefresh(std::shared_ptr<ServiceStates> states, std::chrono::milliseconds period)
      : states_(std::move(states)), period_(period) {}

  // Refreshes what is due at `now` and starts the probes that are due, on `ex`.
  void tick(const db::Db& db, boost::asio::thread_pool& blocking, const boost::asio::any_io_executor& ex,
            Clock::time_point now);
  // The services whose probe runs now.
  std::size_t probing() const;

 private:
  // A service with a probe: its definition as last listed, whether its refresh runs, and when the
  // last one ended.
  struct Probed {
    std::shared_ptr<const std::vector<ServiceConfig>> listing;
    const ServiceConfig* config = nullptr;
    bool running = false;
    std::optional<Clock::time_point> ended;
  };
  void pass(const db::Db& db);

  std::shared_ptr<ServiceStates> states_;
  std::chrono::milliseconds period_;
  ServiceListing listing_;
  std::shared_ptr<const std::vector<ServiceConfig>> settled_;  // the listing of the last pass
  std::optional<Clock::time_point> last_pass_;
  std::map<ServiceKey, std::shared_ptr<Probed>> probed_;
};

}  // namespace zelk::supervisor
