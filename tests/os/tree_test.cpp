#include "os/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "helpers.hpp"
#include "os/signals.hpp"
#include "support/tree_exit.hpp"

namespace zelk::os {
namespace {

using namespace testing;

// A shell with a child shell and a sleep; the child shell has a sleep of its own. With `ignore`,
// the inner shell and its sleep ignore SIGTERM.
Child start_tree(bool ignore = false) {
  const std::string inner = ignore ? "trap '' TERM; sleep 31 & wait" : "sleep 31 & wait";
  return start(sh("sh -c \"" + inner + "\" & sleep 32 & wait"));
}

// Waits until the tree has its `n` descendants and each forked shell has become what it runs: a
// child is listed under the shell's name until its exec, so counting alone races with the names.
std::vector<DescendantProcess> wait_for_descendants(std::uint32_t root, std::size_t n) {
  std::vector<DescendantProcess> found;
  const auto settled = [&] {
    found = process_descendants(root);
    const auto sleeps =
        std::count_if(found.begin(), found.end(), [](const auto& p) { return p.name == "sleep"; });
    return found.size() == n && static_cast<std::size_t>(sleeps) == n - 1;
  };
  EXPECT_TRUE(wait_until(settled)) << found.size();
  return found;
}

TEST(Tree, DescendantsComeDeepestFirstThenHigherPidFirst) {
  Child root = start_tree();
  const auto found = wait_for_descendants(root.pid(), 3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "sleep");  // the grandchild
  EXPECT_GT(found[1].pid, found[2].pid);
  std::vector<std::string> children{found[1].name, found[2].name};
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"sh", "sleep"}));
  // The grandchild's parent is one of the two children.
  const auto pids = tree_pids(root.pid());
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(pids.back(), root.pid());
  EXPECT_TRUE(process_descendants(pids[0]).empty());

  kill_process_tree(root.pid());
  const auto status = root.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(zelk::testing::ended_with_its_tree(*status, SIGTERM)) << status->code;
}

TEST(Tree, KillEndsAsSoonAsTheTreeIsGone) {
  Child root = start_tree();
  const auto found = wait_for_descendants(root.pid(), 3);
  const auto started = Clock::now();
  kill_process_tree(root.pid(), {.tree_grace = 20s});
  EXPECT_LT(Clock::now() - started, 15s);  // well inside the grace: it did not wait it out
  for (const auto& p : found) EXPECT_FALSE(pid_alive(p.pid)) << p.pid;
  EXPECT_FALSE(pid_alive(root.pid()));  // a zombie until the wait below
  const auto status = root.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(zelk::testing::ended_with_its_tree(*status, SIGTERM)) << status->code;
}

TEST(Tree, WhatIgnoresTermGetsKillAfterTheGrace) {
  Child root = start_tree(true);
  const auto found = wait_for_descendants(root.pid(), 3);
  const auto started = Clock::now();
  kill_process_tree(root.pid(), {.tree_grace = 300ms});
  EXPECT_GE(Clock::now() - started, 300ms);
  // SIGKILL was sent without a wait; the kernel takes a moment to finish them.
  for (const auto& p : found) EXPECT_TRUE(wait_until([&] { return !pid_alive(p.pid); })) << p.name;
  EXPECT_EQ(root.wait(), (ExitStatus{true, SIGTERM}));
}

TEST(Tree, ARootAlreadyGoneReturnsAtOnce) {
  Child root = start(sh("exit 0"));
  pollfd p{root.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const auto started = Clock::now();
  kill_process_tree(root.pid(), {.tree_grace = 20s});
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(root.wait(), (ExitStatus{false, 0}));
}

TEST(Tree, ManyTreesCountEachProcessOnce) {
  EXPECT_EQ(kill_process_trees({}), 0u);
  Child a = start_tree();
  Child b = start(sleeper("33"));
  const auto below_a = wait_for_descendants(a.pid(), 3);
  const std::uint32_t roots[] = {a.pid(), a.pid(), below_a[0].pid, b.pid()};
  EXPECT_EQ(kill_process_trees(roots, {.trees_grace = 20s}), 5u);
  EXPECT_EQ(a.wait(), (ExitStatus{true, SIGTERM}));
  EXPECT_EQ(b.wait(), (ExitStatus{true, SIGTERM}));
}

TEST(Tree, ProcessSetLeavesOutWhatMayNotBeSignalled) {
  Child child = start(sleeper("34"));
  const std::uint32_t pids[] = {0, static_cast<std::uint32_t>(::getpid()), child.pid()};
  ProcessSet set(pids);
  EXPECT_EQ(set.alive(), std::vector<std::uint32_t>{child.pid()});
  EXPECT_EQ(set.pidfds().size(), 1u);
  EXPECT_FALSE(set.wait_gone(Clock::now() + 50ms));
  set.signal(SIGKILL);
  EXPECT_TRUE(set.wait_gone(Clock::now() + 10s));
  EXPECT_TRUE(set.alive().empty());
  EXPECT_EQ(child.wait(), (ExitStatus{true, SIGKILL}));
}

}  // namespace
}  // namespace zelk::os
