// The orders that services' dependencies give: which services a stop takes down with a service,
// and in which order the services of one context are brought up. Pure functions of the stored
// definitions; the callers do the store work around them.
#pragma once

#include <string>
#include <vector>

#include "records/service.hpp"

namespace zelk::supervisor {

// Every service that requires `name`, directly or through other services, by its `requires`
// lists alone; deepest first (one name appears once, at the smallest depth that reaches it, so
// cycles end). `name` itself is not listed.
std::vector<std::string> service_dependents(const std::vector<ServiceConfig>& services,
                                            const std::string& name);

struct StartOrder {
  std::vector<ServiceConfig> services;  // in start order
  std::vector<std::string> cyclic;      // names caught in a dependency cycle, appended last
};

// The services of one context in an order where each comes after those of the list that it
// requires or follows (`requires`, then `after`); names outside the list are ignored. Services
// that are ready together start in ascending byte order of their names; those caught in a cycle
// follow in the given order.
StartOrder order_services_for_autostart(const std::vector<ServiceConfig>& services);

}  // namespace zelk::supervisor
