// Where the machine gives a writable cgroup2, each job's processes are held by a cgroup of their
// own: membership survives new sessions, double forks and the daemon's death, `cgroup.kill` ends
// every member at once however fast they fork, and `cgroup.events` says when none is left. The
// daemon's subtree sits below its own cgroup and is named after its store, so that the next daemon
// on the same store finds the jobs of the last one. Where none is found the jobs are held by their
// process group and session (`os/tree.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.hpp"

namespace zelk::os {

// The mount point of the cgroup2 file system in a `/proc/self/mountinfo` text, with its octal
// escapes undone; the first one when there are several.
std::optional<std::string> cgroup2_mount(std::string_view mountinfo);

// The cgroup2 path of a `/proc/<pid>/cgroup` text (its "0::" line).
std::optional<std::string> unified_cgroup(std::string_view text);

// What start-up found: the folder of the daemon's subtree, or why the jobs are held by group and
// session instead.
struct Containment {
  std::string folder;  // empty: no cgroup
  std::string reason;  // why not, when `folder` is empty

  bool cgroups() const { return !folder.empty(); }
};

// Finds the cgroup2 mount and the daemon's own cgroup, and makes (or finds) the subtree named after
// `key` below it. Call once at start-up, before any other thread exists; what it found holds for
// the rest of the process.
Containment contain_jobs(std::string_view key);

// Whether the jobs are held by cgroups.
bool job_cgroups();

// One job's cgroup, open by its folder. Reaches nothing when the jobs are not held by cgroups or
// the job has none.
class JobCgroup {
 public:
  JobCgroup() = default;
  // The job's cgroup, made when it is missing; invalid on failure, with errno set.
  static JobCgroup make(std::uint32_t job_id);
  // The job's cgroup when it exists.
  static JobCgroup open(std::uint32_t job_id);

  explicit operator bool() const { return dir_.valid(); }
  std::uint32_t job_id() const { return job_id_; }

  // `cgroup.procs` open for writing: a process that writes "0" to it joins the cgroup.
  Fd procs() const;
  // The processes in the cgroup now.
  std::vector<std::uint32_t> members() const;
  // Whether any process is in the cgroup, or in one below it; true when it cannot be read, so that
  // a wait never ends early.
  bool populated() const;
  // SIGKILL to every member at once, also to those forked meanwhile.
  bool kill() const;
  // Removes the folder once the cgroup is empty; false while it is not.
  bool remove() const;
  // `cgroup.events`, open: it reports POLLPRI (and POLLERR) once the state has changed since
  // `drain` last read it. Drain it before reading the state again, so that no change is missed.
  Fd watch() const;
  static void drain(int watch);

 private:
  JobCgroup(Fd dir, std::uint32_t job_id) : dir_(std::move(dir)), job_id_(job_id) {}
  Fd dir_;
  std::uint32_t job_id_ = 0;
};

// The ids of the jobs with a cgroup in the subtree, in no order.
std::vector<std::uint32_t> job_cgroup_ids();

// Removes every job cgroup of the subtree that is empty.
void remove_empty_job_cgroups();

// Removes the subtree itself when no job cgroup is left in it; for the end of the daemon.
void remove_empty_subtree();

}  // namespace zelk::os
