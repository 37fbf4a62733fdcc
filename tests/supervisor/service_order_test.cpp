/*
 * Checks the pure ordering and planning rules for services, with no store or processes: who
 * depends on a service, in what order services start, and which actions a launch writes. The two
 * orderings treat links differently: dependents follow requires_ alone, while the start order also
 * honours after.
 */
#include "supervisor/service_order.hpp"

#include <gtest/gtest.h>

#include "supervisor/service_start.hpp"

namespace zelk::supervisor {
namespace {

// The trailing underscore in requires_ is needed because requires is a C++20 keyword.
ServiceConfig service(const char* name, std::vector<std::string> requires_ = {},
                      std::vector<std::string> after = {}) {
  ServiceConfig c;
  c.context_name = "core";
  c.service.name = name;
  c.service.dependencies.requires_ = std::move(requires_);
  c.service.dependencies.after = std::move(after);
  return c;
}

std::vector<std::string> names(const std::vector<ServiceConfig>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) out.push_back(s.service.name);
  return out;
}

TEST(ServiceDependents, DeepestFirstAndCyclesEnd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(service_dependents({service("a", {"b"}), service("b", {"c"}), service("c")}, "c"), (V{"a", "b"}));
  // In a cycle the walk comes back to its starting point, which is not listed among its own
  // dependents.
  EXPECT_EQ(service_dependents({service("a", {"b"}), service("b", {"a"})}, "a"), (V{"b"}));
  EXPECT_EQ(service_dependents({service("a", {}, {"c"}), service("c")}, "c"), V{});  // after is not followed
  EXPECT_EQ(service_dependents({}, "ghost"), V{});
}

TEST(AutostartOrder, DependenciesFirstThenCycles) {
  using V = std::vector<std::string>;
  // a requires c and c comes after b, which gives b, c, a although a was passed first.
  auto order = order_services_for_autostart({service("a", {"c"}), service("b"), service("c", {}, {"b"})});
  EXPECT_EQ(names(order.services), (V{"b", "c", "a"}));
  EXPECT_TRUE(order.cyclic.empty());
  order =
      order_services_for_autostart({service("x", {"y"}), service("y", {"x"}), service("z", {"elsewhere"})});
  // A requirement that is not in the list does not hold z back. Services in a cycle are still
  // returned, after the ordered ones, and are named in cyclic as well.
  EXPECT_EQ(names(order.services), (V{"z", "x", "y"}));
  EXPECT_EQ(order.cyclic, (V{"x", "y"}));
  order = order_services_for_autostart({service("self", {"self"})});
  EXPECT_EQ(order.cyclic, V{"self"});
}

TEST(LaunchPlan, WhatEachCallerWrites) {
  using F = ActionFaults;
  using W = std::vector<std::size_t>;
  struct Case {
    // found[i] tells whether the i-th action exists; the plan holds whether to write at all and
    // the indexes to write. With one action missing, SkipAction keeps the rest, so found at 1 and
    // 3 gives {1, 3}, while the other two modes write nothing. An empty list writes nothing
    // either.
    F faults;
    std::vector<bool> found;
    LaunchPlan plan;
  } cases[] = {
      {F::StopAtFirst, {true, true}, {true, W{0, 1}}},
      {F::StopAtFirst, {true, false}, {false, W{}}},
      {F::StopAtFirst, {false}, {false, W{}}},
      {F::SkipAction, {false, true, false, true}, {true, W{1, 3}}},
      {F::SkipAction, {false, false}, {false, W{}}},
      {F::SkipService, {true, false}, {false, W{}}},
      {F::SkipService, {true, true}, {true, W{0, 1}}},
      {F::SkipService, {}, {false, W{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_launch(c.faults, c.found), c.plan) << c.found.size();
}

}  // namespace
}  // namespace zelk::supervisor
