// The system monitor: machine figures (memory, CPU, processes, network totals) and per-process
// figures (resident memory, CPU share, run time) read from /proc, plus the cache of the latest
// figures of the processes of running jobs. One monitor and one cache serve the whole process,
// each behind its own mutex; no call holds both.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/fd.hpp"

namespace zelk::os::sysmon {

struct ProcStats {
  std::uint64_t memory_bytes = 0;  // resident pages times the page size
  // User plus system CPU time between the process's two latest refreshes, in percent of one CPU
  // (at most 100 times the number of CPUs); 0 at its first refresh.
  float cpu_percent = 0;
  std::uint64_t uptime_secs = 0;
};

struct SystemSnapshot {
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_used_bytes = 0;  // total minus available
  std::uint64_t process_count = 0;      // every process and each of its further threads
  std::uint64_t network_rx_bytes = 0;   // over every interface ever seen, loopback included
  std::uint64_t network_tx_bytes = 0;
  std::uint64_t server_memory_bytes = 0;  // the daemon's own resident memory
  float cpu_percent = 0;                  // all CPUs together, busy since the previous CPU refresh
};

struct Settings {
  // A CPU refresh sooner than this after the previous one keeps the previous share and counters:
  // a shorter interval gives noise, not a figure.
  std::chrono::milliseconds min_cpu_interval{200};
  // Stat descriptors kept open between refreshes (each saves an open and a close per refresh).
  std::size_t max_kept_descriptors = 4096;
};

// The stat descriptors the monitor may keep under a descriptor limit: an eighth of it, at most
// 4096, so that the figures never take what jobs and the API need.
std::size_t kept_descriptors_for(std::uint64_t descriptor_limit);

class Monitor {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads everything once, so that the first refreshes have counters to compare with.
  explicit Monitor(Settings settings = {});

  // Fresh figures of one process; nullopt when it does not exist.
  std::optional<ProcStats> process_stats(std::uint32_t pid);
  // Fresh figures of the listed processes in one pass, in list order, the gone ones left out.
  std::vector<std::pair<std::uint32_t, ProcStats>> sample_processes(std::span<const std::uint32_t> pids);
  // Refreshes memory, CPU, the whole process table and the network counters.
  SystemSnapshot system_snapshot(std::uint32_t self_pid);
  // Drops the entries that keep a descriptor for unlisted processes that are gone. Without it the
  // descriptor of every job that ever ran would stay open until the next full refresh.
  void forget_gone_unlisted(std::span<const std::uint32_t> pids);
  // Whether the process table has an entry for the pid.
  bool tracks(std::uint32_t pid) const;

 private:
  struct Process {
    Fd stat;  // kept descriptor of /proc/<pid>/stat, when under the limit
    std::uint64_t starttime = 0;
    std::uint64_t cpu_ticks = 0;
    Clock::time_point cpu_at{};
    std::uint64_t threads = 1;
    std::uint64_t seen = 0;  // the full refresh that last found it
    ProcStats stats;
  };
  struct Cpu {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    Clock::time_point at{};
    float percent = 0;
  };
  struct Counters {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };

  // Refreshes one process; false (and the entry removed) when it is gone.
  bool refresh(std::uint32_t pid, Clock::time_point now, std::uint64_t uptime_ticks);
  void drop(std::unordered_map<std::uint32_t, Process>::iterator it);
  void refresh_all(Clock::time_point now);
  void refresh_memory();
  void refresh_cpu(Clock::time_point now);
  void refresh_network();

  Settings settings_;
  mutable std::mutex mutex_;
  std::uint64_t ticks_per_second_;
  std::uint64_t page_size_;
  std::uint64_t cpus_;
  std::size_t kept_ = 0;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::uint32_t, Process> processes_;
  Cpu cpu_;
  std::uint64_t memory_total_ = 0;
  std::uint64_t memory_available_ = 0;
  std::map<std::string, Counters, std::less<>> interfaces_;
};

// The latest sampled figures per pid, kept for readers that must not refresh.
class StatsCache {
 public:
  // Forgets every pid not listed.
  void retain(std::span<const std::uint32_t> pids);
  // Stores fresh figures, replacing older ones.
  void store(std::span<const std::pair<std::uint32_t, ProcStats>> samples);
  std::optional<ProcStats> get(std::uint32_t pid) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, ProcStats> entries_;
};

// The process-wide monitor and cache, made at their first use; the monitor keeps stat descriptors
// after the descriptor limit of that moment (the daemon raises its own before).
Monitor& monitor();
StatsCache& cache();

std::optional<ProcStats> process_stats(std::uint32_t pid);
std::vector<std::pair<std::uint32_t, ProcStats>> sample_processes(std::span<const std::uint32_t> pids);
SystemSnapshot system_snapshot();
// The sampler's pass: the cache keeps only the listed pids and gets their fresh figures; a listed
// pid whose process is gone keeps what it had.
void refresh_cache(std::span<const std::uint32_t> pids);
std::optional<ProcStats> cached_stats(std::uint32_t pid);

}  // namespace zelk::os::sysmon
