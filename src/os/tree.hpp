// Process trees: the descendants of a process, the members of a job's own process group and
// session that left its tree, a set of processes held by pidfd so that signals never reach a reused
// pid, and the blocking tree kills (a signal, a grace time, then SIGKILL).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "os/cgroup.hpp"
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

// One reading of the process table by process group and session: where a job's processes went
// once their parent exited and they were re-parented away from its tree. Shared by all the jobs of
// one stop, and read at the first question only, so that a stop of jobs held by cgroups reads none.
class GroupTable {
 public:
  // The pids whose group or session id is `leader`, the leader excepted. What they are worth is
  // decided by `ProcessSet::add_led_by`.
  std::vector<std::uint32_t> led_by(std::uint32_t leader) const;

 private:
  // by group and session id
  mutable std::optional<std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>> members_;
};

// Processes held by pidfd from the moment the set is made: a member that exits is gone for good,
// even when the kernel hands its pid to a new process. Pids that may not be signalled (0, above the
// signed range, the daemon's own) are left out, and so are processes already gone.
class ProcessSet {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProcessSet(std::span<const std::uint32_t> pids);
  // Every process of the job's cgroup, now and later: membership is the proof, and SIGKILL is the
  // cgroup's own, which also reaches what forks meanwhile.
  explicit ProcessSet(JobCgroup cgroup);

  // Whether the set is a job's cgroup.
  bool contained() const { return static_cast<bool>(cgroup_); }

  // Adds those `candidates` that, once held, are still in the group or session of `leader`, and
  // takes the group that `leader` leads, but only when `leader` is afterwards still an unreaped
  // child of this process: until it is reaped its pid, and so the id of the group and session it
  // leads, can belong to no later process. A leader that this process did not start (or has
  // reaped) adds nothing. Gives how many members it added.
  std::size_t add_led_by(std::uint32_t leader, std::span<const std::uint32_t> candidates);

  // Sends `sig` to every member still alive, in order; failures are ignored. SIGKILL also goes to
  // the groups taken by `add_led_by`, so that what they started since the set was made ends too.
  void signal(int sig);
  // For a cgroup's set once a stop signal has gone to it: sends that signal to the members that have
  // joined since, each once, so that what a job forks during its stop is asked to end too rather
  // than left to the SIGKILL at the end of the grace.
  void signal_newcomers();
  // The members still alive, in order.
  std::vector<std::uint32_t> alive();
  // Blocks until every member has exited or the deadline passes; true when none is left. Wakes as
  // soon as the last one exits.
  bool wait_gone(Clock::time_point deadline);

  // The pidfds of the members not known to be gone, for a caller's own event loop (a pidfd is
  // readable once its process has exited). A member the kernel gave no pidfd has none here.
  std::vector<int> pidfds() const;
  // For a cgroup's set, a descriptor that reports POLLPRI when the cgroup's state changes (call
  // `alive` again then); -1 for other sets.
  int watch();

 private:
  struct Member {
    std::uint32_t pid;
    Fd pidfd;  // invalid when the kernel refused one: then the pid is signalled and probed by number
    bool gone = false;
  };
  void refresh();

  std::vector<Member> members_;
  std::vector<Fd> groups_;  // leaders' pidfds: each names its group for as long as it is held
  JobCgroup cgroup_;
  Fd watch_;
  int stop_signal_ = 0;                        // the stop signal sent to the cgroup, if any
  std::unordered_set<std::uint32_t> stopped_;  // the cgroup's members that it went to
};

// What a stop of job `job_id`, led by `root`, targets: its cgroup where it has one; else its tree
// (descendants deepest first, then the root), then the members of its own group and session that
// are no longer in the tree.
ProcessSet job_processes(std::uint32_t job_id, std::uint32_t root, const GroupTable& groups);

// Grace times between SIGTERM and SIGKILL.
struct KillSettings {
  std::chrono::milliseconds tree_grace{2000};
  std::chrono::milliseconds trees_grace{3000};
};

// SIGTERM to the processes of job `job_id` (`job_processes`), a wait of up to the grace time,
// SIGKILL to what is left. Blocks; reports nothing.
void kill_process_tree(std::uint32_t root, const KillSettings& settings = {}, std::uint32_t job_id = 0);

// Whether `pid` is a child of this process that is not yet reaped, running or exited: until it is
// reaped its pid, and so its group and session id, can be no other process's.
bool unreaped_child(std::uint32_t pid);

// One job's stop: its signal, and the grace after which what lives gets SIGKILL.
struct TreeStop {
  std::uint32_t job_id = 0;
  std::uint32_t root = 0;
  int signal = SIGTERM;
  std::chrono::milliseconds grace{2000};
};

// Stops the jobs together: each its own signal at once, each SIGKILL at its own grace, so that the
// whole takes the longest grace, not their sum. Blocks; reports nothing.
void stop_process_trees(std::span<const TreeStop> stops);

// The union of several trees, each with the members of its group and session that left it, and the
// cgroups of the jobs `job_ids` where they have one, with how many processes that is: every distinct
// root outside those cgroups, also one already gone, plus each descendant and group or session
// member once, plus each cgroup's members.
struct TreesTargets {
  ProcessSet set;
  std::vector<ProcessSet> contained;  // one per job held by a cgroup
  std::size_t count = 0;
};
TreesTargets trees_processes(std::span<const std::uint32_t> roots,
                             std::span<const std::uint32_t> job_ids = {});

// SIGTERM to all of `trees_processes`, one wait, SIGKILL to what is left (the trees' groups always
// get it, for what forked meanwhile); returns how many processes were targeted. Blocks.
std::size_t kill_process_trees(std::span<const std::uint32_t> roots, const KillSettings& settings = {},
                               std::span<const std::uint32_t> job_ids = {});

}  // namespace zelk::os
