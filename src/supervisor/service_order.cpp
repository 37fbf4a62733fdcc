/*
 * Works out the order in which services stop and start from their dependency lists. The stop side
 * turns the `requires` lists round and walks outward from one service; the start side counts the
 * unmet dependencies of each service and releases it when the count reaches zero. Both walks end
 * on cycles, the first by visiting a name once, the second by appending what was never released.
 */
#include "supervisor/service_order.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

namespace zelk::supervisor {

std::vector<std::string> service_dependents(const std::vector<ServiceConfig>& services,
                                            const std::string& name) {
  std::unordered_map<std::string, std::vector<const std::string*>> required_by;
  // The map holds pointers to names inside `services`, so the list must stay unchanged during the
  // call.
  for (const auto& s : services)
    for (const auto& r : s.service.dependencies.requires_) required_by[r].push_back(&s.service.name);

  // Breadth first: each name is recorded with the depth at which it is first reached.
  std::unordered_map<std::string, std::size_t> depth{{name, 0}};
  std::vector<std::pair<std::string, std::size_t>> reached;
  std::deque<std::pair<std::string, std::size_t>> queue{{name, 0}};
  while (!queue.empty()) {
    auto [current, d] = std::move(queue.front());
    queue.pop_front();
    auto it = required_by.find(current);
    if (it == required_by.end()) continue;
    for (const std::string* dependent : it->second) {
      // A failed insert means the name was reached before at the same or a smaller depth; skipping
      // it here is what ends a cycle.
      if (!depth.emplace(*dependent, d + 1).second) continue;
      reached.emplace_back(*dependent, d + 1);
      queue.emplace_back(*dependent, d + 1);
    }
  }
  // If b requires a and c requires b, the dependents of a come out as c, b. The stable sort keeps
  // names of equal depth in the order they were reached.
  std::stable_sort(reached.begin(), reached.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  names.reserve(reached.size());
  for (auto& entry : reached) names.push_back(std::move(entry.first));
  return names;
}

StartOrder order_services_for_autostart(const std::vector<ServiceConfig>& services) {
  const std::size_t n = services.size();
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index.emplace(services[i].service.name, i);

  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> unmet(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& deps = services[i].service.dependencies;
    for (const auto* list : {&deps.requires_, &deps.after})
      for (const auto& d : *list)
        if (auto it = index.find(d); it != index.end()) {
          dependents[it->second].push_back(i);
          // A name in both `requires` and `after` is counted twice here and also recorded twice in
          // `dependents`, so the two decrements later bring the count back to zero.
          ++unmet[i];
        }
  }

  std::map<std::string, std::size_t> ready;  // ascending byte order of the names
  for (std::size_t i = 0; i < n; ++i)
    if (unmet[i] == 0) ready.emplace(services[i].service.name, i);
  std::deque<std::size_t> queue;
  for (const auto& entry : ready) queue.push_back(entry.second);

  StartOrder order;
  std::vector<bool> placed(n, false);
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    order.services.push_back(services[i]);
    placed[i] = true;
    for (std::size_t d : dependents[i])
      if (unmet[d] > 0 && --unmet[d] == 0) queue.push_back(d);
  }
  // Services that merely depend on a cycle end up here too. If a and b require each other and c
  // follows b, no count reaches zero and all three are appended in the given order.
  for (std::size_t i = 0; i < n; ++i)
    if (!placed[i]) {
      order.services.push_back(services[i]);
      order.cyclic.push_back(services[i].service.name);
    }
  return order;
}

}  // namespace zelk::supervisor
