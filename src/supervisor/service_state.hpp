// What the supervisor knows of each service beyond its jobs: readiness and the health verdict of
// its sockets and probe. The supervisor's refresh writes it; the service status methods read it
// from the front loop. One mutex guards the map and is held only to copy or change one entry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelk::supervisor {

// A socket the service declares does not exist; `socket` is the name as declared.
struct SocketMissing {
  std::string socket;
  bool operator==(const SocketMissing&) const = default;
};

// The probe failed at least as many times in a row as its threshold allows.
struct ProbeFailed {
  std::uint32_t consecutive_failures = 0;
  std::string last_error;
  bool operator==(const ProbeFailed&) const = default;
};

// The unhealthy verdict of the last refresh.
using ServiceHealth = std::variant<SocketMissing, ProbeFailed>;

struct ServiceRuntimeState {
  bool ready = false;  // the readiness marker existed; kept only for services that require it
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::optional<ServiceHealth> health;  // absent: no verdict
};

// (context name, service name).
using ServiceKey = std::pair<std::string, std::string>;

class ServiceStates {
 public:
  // A copy of the entry, waiting for the lock.
  std::optional<ServiceRuntimeState> get(const ServiceKey& key) const;
  // A copy of the entry when the lock is free at once; nothing when there is no entry or the map
  // is being written, so a reader on the front loop never waits for a refresh.
  std::optional<ServiceRuntimeState> try_get(const ServiceKey& key) const;
  // Lets `change` edit the entry, created with the defaults first when there is none. `change`
  // runs under the lock and must not block. Entries are never removed.
  template <class F>
  void update(const ServiceKey& key, F&& change) {
    std::lock_guard lock(mutex_);
    change(states_[key]);
  }

 private:
  mutable std::mutex mutex_;
  std::map<ServiceKey, ServiceRuntimeState> states_;
};

}  // namespace zelk::supervisor
