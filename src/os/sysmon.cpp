#include "os/sysmon.hpp"

#include <sys/resource.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "base/text.hpp"
#include "os/fd.hpp"
#include "os/proc.hpp"

namespace zelk::os::sysmon {

namespace {

std::uint64_t sysconf_or(int name, std::uint64_t fallback) {
  const long value = ::sysconf(name);
  return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

std::uint64_t boot_ticks(std::uint64_t ticks_per_second) {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * ticks_per_second +
         static_cast<std::uint64_t>(ts.tv_nsec) * ticks_per_second / 1'000'000'000;
}

std::optional<std::string_view> read_file(const char* path, std::span<char> buffer) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return proc::read(fd.get(), buffer);
}

std::uint64_t leading_number(std::string_view text) {
  text = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

Monitor::Monitor(Settings settings)
    : settings_(settings),
      ticks_per_second_(sysconf_or(_SC_CLK_TCK, 100)),
      page_size_(sysconf_or(_SC_PAGESIZE, 4096)),
      cpus_(sysconf_or(_SC_NPROCESSORS_ONLN, 1)) {
  const auto now = Clock::now();
  refresh_memory();
  refresh_cpu(now);
  refresh_all(now);
  refresh_network();
}

void Monitor::drop(std::unordered_map<std::uint32_t, Process>::iterator it) {
  if (it->second.stat) --kept_;
  processes_.erase(it);
}

bool Monitor::refresh(std::uint32_t pid, Clock::time_point now, std::uint64_t uptime_ticks) {
  auto it = processes_.find(pid);
  std::array<char, proc::kStatBuffer> buffer;
  std::optional<std::string_view> text;
  // A kept descriptor stays bound to the process it was opened for: once that one has gone it
  // fails, also when the pid is in use again, and a fresh open finds the newcomer.
  if (it != processes_.end() && it->second.stat) text = proc::read(it->second.stat.get(), buffer);
  Fd fresh;
  if (!text) {
    fresh = proc::open(pid, "stat");
    if (fresh) text = proc::read(fresh.get(), buffer);
  }
  auto stat = text ? proc::parse_stat(*text) : std::nullopt;
  if (!stat) {
    if (it != processes_.end()) drop(it);
    return false;
  }
  if (it == processes_.end() || it->second.starttime != stat->starttime) {
    if (it != processes_.end()) drop(it);
    it = processes_.emplace(pid, Process{}).first;
    it->second.starttime = stat->starttime;
    it->second.cpu_ticks = stat->utime + stat->stime;
    it->second.cpu_at = now;
  }
  Process& p = it->second;
  if (fresh) {
    if (p.stat) --kept_;
    p.stat.reset();
    // None is kept in the margin that the daemon's own calls need (`margin_start`).
    if (kept_ < settings_.max_kept_descriptors && fresh.get() < margin_start()) {
      p.stat = std::move(fresh);
      ++kept_;
    }
  }
  const std::uint64_t ticks = stat->utime + stat->stime;
  if (now - p.cpu_at >= settings_.min_cpu_interval) {
    const double seconds = std::chrono::duration<double>(now - p.cpu_at).count();
    const double used =
        static_cast<double>(ticks - std::min(ticks, p.cpu_ticks)) / static_cast<double>(ticks_per_second_);
    p.stats.cpu_percent =
        static_cast<float>(std::min(used / seconds * 100.0, 100.0 * static_cast<double>(cpus_)));
    p.cpu_ticks = ticks;
    p.cpu_at = now;
  }
  p.stats.memory_bytes = stat->rss_pages * page_size_;
  p.stats.uptime_secs = (uptime_ticks - std::min(uptime_ticks, stat->starttime)) / ticks_per_second_;
  p.threads = std::max<std::uint64_t>(stat->num_threads, 1);
  p.seen = generation_;
  return true;
}

void Monitor::refresh_all(Clock::time_point now) {
  ++generation_;
  const auto uptime = boot_ticks(ticks_per_second_);
  proc::for_each_pid([&](std::uint32_t pid) { refresh(pid, now, uptime); });
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto next = std::next(it);
    if (it->second.seen != generation_) drop(it);
    it = next;
  }
}

void Monitor::refresh_memory() {
  std::array<char, 8192> buffer;
  auto text = read_file("/proc/meminfo", buffer);
  if (!text) return;
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0;
  for (auto line : split_lines(*text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const std::uint64_t bytes = leading_number(line.substr(colon + 1)) * 1024;
    if (key == "MemTotal")
      memory_total_ = bytes;
    else if (key == "MemAvailable")
      available = bytes;
    else if (key == "MemFree")
      free = bytes;
    else if (key == "Buffers")
      buffers = bytes;
    else if (key == "Cached")
      cached = bytes;
    else if (key == "SReclaimable")
      reclaimable = bytes;
    else if (key == "Shmem")
      shmem = bytes;
  }
  if (available) {
    memory_available_ = *available;
  } else {
    const auto sum = saturating_add(saturating_add(saturating_add(free, buffers), cached), reclaimable);
    memory_available_ = sum - std::min(sum, shmem);
  }
}

void Monitor::refresh_cpu(Clock::time_point now) {
  if (cpu_.at != Clock::time_point{} && now - cpu_.at < settings_.min_cpu_interval) return;
  std::array<char, 512> buffer;  // the first line, "cpu  user nice system idle iowait irq softirq steal …"
  auto text = read_file("/proc/stat", buffer);
  if (!text || !text->starts_with("cpu ")) return;
  std::string_view rest = text->substr(4, text->find('\n') - 4);
  std::array<std::uint64_t, 8> f{};
  for (auto& value : f) {
    rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
  }
  const std::uint64_t idle = f[3] + f[4];
  const std::uint64_t total = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
  const std::uint64_t busy = total - idle;
  if (cpu_.at != Clock::time_point{} && total > cpu_.total) {
    const auto d_busy = busy - std::min(busy, cpu_.busy);
    cpu_.percent = static_cast<float>(
        std::min(100.0, static_cast<double>(d_busy) * 100.0 / static_cast<double>(total - cpu_.total)));
  }
  cpu_.busy = busy;
  cpu_.total = total;
  cpu_.at = now;
}

void Monitor::refresh_network() {
  std::array<char, 16384> buffer;
  auto text = read_file("/proc/net/dev", buffer);
  if (!text) return;
  auto lines = split_lines(*text);
  // Two header lines, then "name: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes …".
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    std::array<std::uint64_t, 9> f{};
    for (auto& value : f) {
      rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    }
    auto it = interfaces_.find(name);
    if (it == interfaces_.end()) it = interfaces_.emplace(std::string(name), Counters{}).first;
    it->second = {f[0], f[8]};
  }
}

std::optional<ProcStats> Monitor::process_stats(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (!refresh(pid, Clock::now(), boot_ticks(ticks_per_second_))) return std::nullopt;
  return processes_.at(pid).stats;
}

std::vector<std::pair<std::uint32_t, ProcStats>> Monitor::sample_processes(
    std::span<const std::uint32_t> pids) {
  std::vector<std::pair<std::uint32_t, ProcStats>> result;
  if (pids.empty()) return result;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  const auto uptime = boot_ticks(ticks_per_second_);
  for (auto pid : pids) refresh(pid, now, uptime);
  result.reserve(pids.size());
  for (auto pid : pids)
    if (auto it = processes_.find(pid); it != processes_.end()) result.emplace_back(pid, it->second.stats);
  return result;
}

void Monitor::forget_gone_unlisted(std::span<const std::uint32_t> pids) {
  std::vector<std::uint32_t> listed(pids.begin(), pids.end());
  std::sort(listed.begin(), listed.end());
  std::lock_guard lock(mutex_);
  // A signal 0 tells a gone process from a live one for a fraction of a read of its stat, which
  // the sampler would pay for every other process of the machine on every pass. A pid taken again
  // meanwhile keeps its entry until the next refresh of that pid finds the newcomer.
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto next = std::next(it);
    if (it->second.stat && !std::binary_search(listed.begin(), listed.end(), it->first) &&
        ::kill(static_cast<pid_t>(it->first), 0) != 0 && errno == ESRCH)
      drop(it);
    it = next;
  }
}

bool Monitor::tracks(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  return processes_.contains(pid);
}

SystemSnapshot Monitor::system_snapshot(std::uint32_t self_pid) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  refresh_memory();
  refresh_cpu(now);
  refresh_all(now);
  refresh_network();
  SystemSnapshot s;
  s.memory_total_bytes = memory_total_;
  s.memory_used_bytes = memory_total_ - std::min(memory_total_, memory_available_);
  for (const auto& [pid, p] : processes_) s.process_count += p.threads;
  for (const auto& [name, c] : interfaces_) {
    s.network_rx_bytes = saturating_add(s.network_rx_bytes, c.rx);
    s.network_tx_bytes = saturating_add(s.network_tx_bytes, c.tx);
  }
  if (auto it = processes_.find(self_pid); it != processes_.end())
    s.server_memory_bytes = it->second.stats.memory_bytes;
  s.cpu_percent = cpu_.percent;
  return s;
}

void StatsCache::retain(std::span<const std::uint32_t> pids) {
  std::vector<std::uint32_t> keep(pids.begin(), pids.end());
  std::sort(keep.begin(), keep.end());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return !std::binary_search(keep.begin(), keep.end(), entry.first);
  });
}

void StatsCache::store(std::span<const std::pair<std::uint32_t, ProcStats>> samples) {
  std::lock_guard lock(mutex_);
  for (const auto& [pid, stats] : samples) entries_[pid] = stats;
}

std::optional<ProcStats> StatsCache::get(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t kept_descriptors_for(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit / 8, 4096));
}

Monitor& monitor() {
  static Monitor instance([] {
    Settings settings;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      settings.max_kept_descriptors = kept_descriptors_for(limit.rlim_cur);
    return settings;
  }());
  return instance;
}

StatsCache& cache() {
  static StatsCache instance;
  return instance;
}

std::optional<ProcStats> process_stats(std::uint32_t pid) { return monitor().process_stats(pid); }

std::vector<std::pair<std::uint32_t, ProcStats>> sample_processes(std::span<const std::uint32_t> pids) {
  if (pids.empty()) return {};
  return monitor().sample_processes(pids);
}

SystemSnapshot system_snapshot() { return monitor().system_snapshot(static_cast<std::uint32_t>(::getpid())); }

void refresh_cache(std::span<const std::uint32_t> pids) {
  cache().retain(pids);
  if (pids.empty()) return;
  // The monitor's lock is taken inside, with the cache's released.
  const auto samples = monitor().sample_processes(pids);
  monitor().forget_gone_unlisted(pids);
  cache().store(samples);
}

std::optional<ProcStats> cached_stats(std::uint32_t pid) { return cache().get(pid); }

}  // namespace zelk::os::sysmon
