#include "supervisor/service_state.hpp"

namespace zelk::supervisor {

std::optional<ServiceRuntimeState> ServiceStates::get(const ServiceKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(key);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::optional<ServiceRuntimeState> ServiceStates::try_get(const ServiceKey& key) const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto it = states_.find(key);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk::supervisor
