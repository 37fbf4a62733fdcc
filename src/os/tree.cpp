#include "os/tree.hpp"

#include <poll.h>
#include <sys/wait.h>
#include "os/pidfd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <iterator>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "os/held.hpp"
#include "os/proc.hpp"
#include "os/signals.hpp"

namespace zelk::os {

namespace {

// The children of any pid: the kernel's child lists when it has them, else one snapshot of the
// whole table, taken at the first question and kept for the rest of the walk.
class ChildrenOf {
 public:
  const std::vector<std::uint32_t>& operator()(std::uint32_t pid) {
    if (!table_) {
      if (auto kids = proc::children(pid)) return scratch_ = std::move(*kids);
      table_.emplace();
      for (const auto& entry : proc::process_table())
        if (entry.ppid) (*table_)[*entry.ppid].push_back(entry.pid);
    }
    auto it = table_->find(pid);
    return it == table_->end() ? empty_ : it->second;
  }

 private:
  std::optional<std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>> table_;
  std::vector<std::uint32_t> scratch_;
  const std::vector<std::uint32_t> empty_;
};

// Whether the children of `root` may be read by its number: not once a held process has ended,
// since the number may be a stranger's by now.
bool walkable(std::uint32_t root) {
  const auto held = held_alive(root);
  return !held || *held;
}

struct Found {
  std::uint32_t pid;
  std::uint32_t depth;
};

std::vector<Found> walk_below(std::uint32_t root) {
  if (!walkable(root)) return {};
  ChildrenOf children_of;
  std::unordered_set<std::uint32_t> visited{root};
  std::deque<Found> queue;
  for (auto child : children_of(root))
    if (child != root) queue.push_back({child, 1});
  std::vector<Found> found;
  while (!queue.empty()) {
    const Found entry = queue.front();
    queue.pop_front();
    if (!visited.insert(entry.pid).second) continue;
    release_ended(entry.pid);  // found below a live process: the number is that process's now
    found.push_back(entry);
    for (auto child : children_of(entry.pid))
      if (!visited.contains(child)) queue.push_back({child, entry.depth + 1});
  }
  // A held root that ended during the walk may have left its number to a stranger's tree.
  if (!walkable(root)) return {};
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.pid > b.pid;
  });
  return found;
}

}  // namespace

std::vector<DescendantProcess> process_descendants(std::uint32_t root) {
  std::vector<DescendantProcess> result;
  std::array<char, proc::kStatBuffer> buffer;
  for (const Found& entry : walk_below(root)) {
    // A process that exited since the walk found it has no name left to give; it is gone anyway.
    const auto stat = proc::read_stat(entry.pid, buffer);
    if (!stat) continue;
    result.push_back({proc::process_name(entry.pid, stat->comm), entry.pid});
  }
  return result;
}

std::vector<std::uint32_t> tree_pids(std::uint32_t root) {
  std::vector<std::uint32_t> pids;
  for (const Found& entry : walk_below(root)) pids.push_back(entry.pid);
  pids.push_back(root);
  return pids;
}

std::vector<std::uint32_t> GroupTable::led_by(std::uint32_t leader) const {
  if (!members_) {
    auto& members = members_.emplace();
    std::array<char, proc::kStatBuffer> buffer;
    proc::for_each_pid([&](std::uint32_t pid) {
      const auto stat = proc::read_stat(pid, buffer);
      if (!stat) return;
      members[stat->pgrp].push_back(pid);
      if (stat->session != stat->pgrp) members[stat->session].push_back(pid);
    });
  }
  std::vector<std::uint32_t> pids;
  if (auto it = members_->find(leader); it != members_->end())
    for (auto pid : it->second)
      if (pid != leader) pids.push_back(pid);
  return pids;
}

namespace {

// Whether the process now at `pid` is in the group or session of `leader`.
bool in_group_or_session(std::uint32_t pid, std::uint32_t leader) {
  std::array<char, proc::kStatBuffer> buffer;
  const auto stat = proc::read_stat(pid, buffer);
  return stat && (stat->pgrp == leader || stat->session == leader);
}

}  // namespace

bool unreaped_child(std::uint32_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

ProcessSet::ProcessSet(std::span<const std::uint32_t> pids) {
  members_.reserve(pids.size());
  for (auto pid : pids) {
    if (!signallable(pid)) continue;
    if (auto held = held_pidfd(pid)) {
      // Never by number: a held process whose pidfd cannot be had is left alone.
      if (*held) members_.push_back({pid, std::move(*held)});
      continue;
    }
    Fd pidfd(pidfd_open(static_cast<pid_t>(pid)));
    if (!pidfd && errno == ESRCH) continue;
    members_.push_back({pid, std::move(pidfd)});
  }
}

ProcessSet::ProcessSet(JobCgroup cgroup) : cgroup_(std::move(cgroup)) {}

std::size_t ProcessSet::add_led_by(std::uint32_t leader, std::span<const std::uint32_t> candidates) {
  if (!signallable(leader)) return 0;
  Fd group(pidfd_open(static_cast<pid_t>(leader)));
  std::vector<Member> held;
  for (auto pid : candidates) {
    if (!signallable(pid) ||
        std::any_of(members_.begin(), members_.end(), [pid](const Member& m) { return m.pid == pid; }))
      continue;
    // Held first, checked after: while the held process lives, the stat read is its own, and once
    // it has gone the pidfd reaches nothing. Without a pidfd nothing can be proven.
    Fd pidfd(pidfd_open(static_cast<pid_t>(pid)));
    if (pidfd && in_group_or_session(pid, leader)) held.push_back({pid, std::move(pidfd)});
  }
  // Checked after every member: the leader unreaped now was unreaped at each check before.
  if (!group || !unreaped_child(leader)) return 0;
  groups_.push_back(std::move(group));
  std::move(held.begin(), held.end(), std::back_inserter(members_));
  return held.size();
}

void ProcessSet::refresh() {
  std::vector<pollfd> fds;
  fds.reserve(members_.size());
  for (auto& m : members_) {
    if (m.gone) continue;
    if (!m.pidfd) {
      m.gone = !pid_alive(m.pid);
      continue;
    }
    fds.push_back({m.pidfd.get(), POLLIN, 0});
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::size_t i = 0;
  for (auto& m : members_)
    if (!m.gone && m.pidfd) m.gone = fds[i++].revents != 0;
}

void ProcessSet::signal(int sig) {
  if (cgroup_) {
    if (sig == SIGKILL) {
      cgroup_.kill();
    } else {
      stop_signal_ = sig;
      stopped_.clear();
      signal_newcomers();
    }
  }
  refresh();
  for (auto& m : members_) {
    if (m.gone) continue;
    if (m.pidfd)
      pidfd_send_signal(m.pidfd.get(), sig);
    else
      (void)send_signal(m.pid, sig);
  }
  // Only SIGKILL: a stop signal reaches each member once, as a handler that it runs expects.
  if (sig == SIGKILL)
    for (const Fd& group : groups_) pidfd_send_signal(group.get(), SIGKILL, kSignalProcessGroup);
}

void ProcessSet::signal_newcomers() {
  if (!cgroup_ || stop_signal_ == 0) return;
  // A pid counts once held and then found in the cgroup again: the process it names was a member
  // at that second reading, or is gone and is signalled no more.
  std::vector<std::pair<std::uint32_t, Fd>> held;
  for (auto pid : cgroup_.members())
    if (!stopped_.contains(pid))
      if (Fd fd(pidfd_open(static_cast<pid_t>(pid))); fd) held.emplace_back(pid, std::move(fd));
  if (held.empty()) return;
  auto again = cgroup_.members();
  std::sort(again.begin(), again.end());
  for (const auto& [pid, fd] : held)
    if (std::binary_search(again.begin(), again.end(), pid) && pidfd_send_signal(fd.get(), stop_signal_) == 0)
      stopped_.insert(pid);
}

std::vector<std::uint32_t> ProcessSet::alive() {
  refresh();
  std::vector<std::uint32_t> pids;
  if (cgroup_) {
    // Watched before the state is read, so that no change after the reading goes unseen.
    if (watch() >= 0) JobCgroup::drain(watch_.get());
    if (cgroup_.populated()) pids = cgroup_.members();
  }
  for (const auto& m : members_)
    if (!m.gone) pids.push_back(m.pid);
  return pids;
}

bool ProcessSet::wait_gone(Clock::time_point deadline) {
  using std::chrono::milliseconds;
  std::vector<pollfd> fds;
  for (;;) {
    refresh();
    fds.clear();
    bool unwatched = false;
    if (cgroup_ && !alive().empty()) {
      if (const int fd = watch(); fd >= 0)
        fds.push_back({fd, POLLPRI, 0});
      else
        unwatched = true;
    }
    for (const auto& m : members_) {
      if (m.gone) continue;
      if (m.pidfd)
        fds.push_back({m.pidfd.get(), POLLIN, 0});
      else
        unwatched = true;
    }
    if (fds.empty() && !unwatched) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Round up, so that the last poll does not end a fraction of a millisecond early.
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    // A member without a pidfd can only be probed, every 100 ms as before pidfds existed.
    if (unwatched) wait = std::min(wait, milliseconds(100));
    if (fds.empty())
      std::this_thread::sleep_for(wait);
    else
      ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  }
}

int ProcessSet::watch() {
  if (cgroup_ && !watch_) watch_ = cgroup_.watch();
  return watch_.get();
}

std::vector<int> ProcessSet::pidfds() const {
  std::vector<int> fds;
  for (const auto& m : members_)
    if (!m.gone && m.pidfd) fds.push_back(m.pidfd.get());
  return fds;
}

ProcessSet job_processes(std::uint32_t job_id, std::uint32_t root, const GroupTable& groups) {
  if (JobCgroup cgroup = JobCgroup::open(job_id)) return ProcessSet(std::move(cgroup));
  const auto tree = tree_pids(root);
  ProcessSet set(tree);
  set.add_led_by(root, groups.led_by(root));
  return set;
}

void kill_process_tree(std::uint32_t root, const KillSettings& settings, std::uint32_t job_id) {
  const TreeStop stop{job_id, root, SIGTERM, settings.tree_grace};
  stop_process_trees({&stop, 1});
}

void stop_process_trees(std::span<const TreeStop> stops) {
  const GroupTable groups{};
  std::vector<ProcessSet> sets;
  sets.reserve(stops.size());
  for (const TreeStop& stop : stops) sets.push_back(job_processes(stop.job_id, stop.root, groups));
  for (std::size_t i = 0; i < stops.size(); ++i) sets[i].signal(stops[i].signal);
  const auto start = ProcessSet::Clock::now();
  // In the order of their graces, so that each set's wait ends no later than its own grace.
  std::vector<std::size_t> order(stops.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stops[a].grace < stops[b].grace; });
  // A set whose members have all gone still sends SIGKILL to the groups it took: what a job forked
  // after the reading is in its group, and ends with it.
  for (std::size_t i : order)
    if (!sets[i].wait_gone(start + stops[i].grace) || !sets[i].contained()) sets[i].signal(SIGKILL);
}

TreesTargets trees_processes(std::span<const std::uint32_t> roots, std::span<const std::uint32_t> job_ids) {
  TreesTargets targets{ProcessSet(std::span<const std::uint32_t>{}), {}, 0};
  std::unordered_set<std::uint32_t> held;  // the members of the cgroups, whose trees they replace
  for (const std::uint32_t job_id : job_ids)
    if (JobCgroup cgroup = JobCgroup::open(job_id)) {
      for (const std::uint32_t pid : cgroup.members()) held.insert(pid);
      targets.contained.emplace_back(std::move(cgroup));
    }
  targets.count = held.size();
  std::unordered_set<std::uint32_t> distinct;
  for (const std::uint32_t root : roots)
    if (!held.contains(root)) distinct.insert(root);
  if (distinct.empty()) return targets;
  ChildrenOf children_of;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::uint32_t> pids;
  for (auto root : distinct) {
    std::vector<std::uint32_t> tree;
    std::deque<std::uint32_t> queue{root};
    while (!queue.empty()) {
      const auto pid = queue.front();
      queue.pop_front();
      if (!visited.insert(pid).second) continue;
      if (pid != root) release_ended(pid);
      tree.push_back(pid);
      if (pid != root || walkable(root))
        for (auto child : children_of(pid))
          if (!visited.contains(child)) queue.push_back(child);
    }
    if (!walkable(root)) tree.resize(std::min<std::size_t>(tree.size(), 1));
    pids.insert(pids.end(), tree.rbegin(), tree.rend());
  }
  ProcessSet set(pids);
  const GroupTable groups{};
  std::size_t strays = 0;
  for (auto root : distinct) strays += set.add_led_by(root, groups.led_by(root));
  targets.set = std::move(set);
  targets.count += pids.size() + strays;
  return targets;
}

std::size_t kill_process_trees(std::span<const std::uint32_t> roots, const KillSettings& settings,
                               std::span<const std::uint32_t> job_ids) {
  if (roots.empty() && job_ids.empty()) return 0;
  TreesTargets targets = trees_processes(roots, job_ids);
  targets.set.signal(SIGTERM);
  for (ProcessSet& cgroup : targets.contained) cgroup.signal(SIGTERM);
  const auto deadline = ProcessSet::Clock::now() + settings.trees_grace;
  targets.set.wait_gone(deadline);
  targets.set.signal(SIGKILL);  // also when all listed have gone: to the groups, for what forked meanwhile
  for (ProcessSet& cgroup : targets.contained)
    if (!cgroup.wait_gone(deadline)) cgroup.signal(SIGKILL);
  return targets.count;
}

}  // namespace zelk::os
