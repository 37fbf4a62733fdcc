// Process trees: the descendants of a process, a set of processes held by pidfd so that signals
// never reach a reused pid, and the blocking tree kills (SIGTERM, a grace time, then SIGKILL).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/fd.hpp"

namespace zelk::os {

struct DescendantProcess {
  std::string name;
  std::uint32_t pid = 0;
  friend bool operator==(const DescendantProcess&, const DescendantProcess&) = default;
};

// Every process below `root`, deepest first and, at equal depth, higher pid first; never the root
// itself. Reads the kernel's per-thread child lists, or the whole process table where it has none.
std::vector<DescendantProcess> process_descendants(std::uint32_t root);

// The pids a tree kill targets: the descendants in the order above, then the root.
std::vector<std::uint32_t> tree_pids(std::uint32_t root);

// Processes held by pidfd from the moment the set is made: a member that exits is gone for good,
// even when the kernel hands its pid to a new process. Pids that may not be signalled (0, above the
// signed range, the daemon's own) are left out, and so are processes already gone.
class ProcessSet {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProcessSet(std::span<const std::uint32_t> pids);

  // Sends `sig` to every member still alive, in order; failures are ignored.
  void signal(int sig);
  // The members still alive, in order.
  std::vector<std::uint32_t> alive();
  // Blocks until every member has exited or the deadline passes; true when none is left. Wakes as
  // soon as the last one exits.
  bool wait_gone(Clock::time_point deadline);

  // The pidfds of the members not known to be gone, for a caller's own event loop (a pidfd is
  // readable once its process has exited). A member the kernel gave no pidfd has none here.
  std::vector<int> pidfds() const;

 private:
  struct Member {
    std::uint32_t pid;
    Fd pidfd;  // invalid when the kernel refused one: then the pid is signalled and probed by number
    bool gone = false;
  };
  void refresh();

  std::vector<Member> members_;
};

// Grace times between SIGTERM and SIGKILL.
struct KillSettings {
  std::chrono::milliseconds tree_grace{2000};
  std::chrono::milliseconds trees_grace{3000};
};

// SIGTERM to the tree (descendants deepest first, then the root), a wait of up to the grace time,
// SIGKILL to what is left. Blocks; reports nothing.
void kill_process_tree(std::uint32_t root, const KillSettings& settings = {});

// The same for the union of several trees with one wait; returns how many processes were targeted:
// every distinct root, also one already gone, plus each descendant once.
std::size_t kill_process_trees(std::span<const std::uint32_t> roots, const KillSettings& settings = {});

}  // namespace zelk::os
