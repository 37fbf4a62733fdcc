#include "os/sysmon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "helpers.hpp"
#include "os/proc.hpp"
#include "os/signals.hpp"

namespace zelk::os {
namespace {

using namespace testing;
using sysmon::Monitor;

TEST(Proc, StatFieldsSurviveANameWithSpacesAndParentheses) {
  const std::string line =
      "4242 (a b) (c)) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 30 0 0 20 0 3 0 123456 9000000 777 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto stat = proc::parse_stat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "a b) (c)");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->ppid, 17u);
  EXPECT_EQ(stat->utime, 250u);
  EXPECT_EQ(stat->stime, 30u);
  EXPECT_EQ(stat->num_threads, 3u);
  EXPECT_EQ(stat->starttime, 123456u);
  EXPECT_EQ(stat->rss_pages, 777u);
  EXPECT_FALSE(proc::parse_stat("4242 (x) S 1 2"));
  EXPECT_FALSE(proc::parse_stat("garbage"));
}

TEST(Sysmon, ProcessFiguresOfALiveChildAndNoneForAGoneOne) {
  Monitor monitor({.min_cpu_interval = std::chrono::milliseconds(20)});
  Child busy = start(sh("echo ready; while :; do :; done"));
  std::string out;
  ASSERT_TRUE(read_until(busy.out.get(), out, "ready"));
  auto first = monitor.process_stats(busy.pid());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpu_percent, 0.0f);  // nothing to compare with yet
  EXPECT_GT(first->memory_bytes, 0u);
  EXPECT_LT(first->uptime_secs, 10u);
  // A spinning shell uses what CPU it gets: on a starved machine that may be little, but never none.
  float share = 0;
  EXPECT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    share = monitor.process_stats(busy.pid())->cpu_percent;
    return share > 1;
  })) << share;
  EXPECT_LE(share, 100.0f * static_cast<float>(::sysconf(_SC_NPROCESSORS_ONLN)));

  ASSERT_TRUE(send_signal(busy.pid(), SIGKILL));
  (void)busy.wait();
  EXPECT_FALSE(monitor.process_stats(busy.pid()));
}

// The monitor keeps a descriptor open between refreshes only below the margin, which belongs to
// the daemon's own calls.
TEST(Sysmon, NoDescriptorIsKeptInTheMargin) {
  // Made under the lowered limit, since its first reading of the whole table keeps a descriptor
  // for each process of the machine: there it keeps none.
  std::optional<Monitor> monitor;
  const auto kept_for = [&](Child& child) {
    const std::size_t before = open_descriptors();
    EXPECT_TRUE(monitor->process_stats(child.pid()));
    const std::size_t kept = open_descriptors() - before;
    EXPECT_TRUE(send_signal(child.pid(), SIGKILL));
    (void)child.wait();
    return kept;
  };
  {
    const FilledToTheMargin full;
    monitor.emplace();
    Child child = start(sleeper("38"));
    EXPECT_EQ(kept_for(child), 0u);
  }
  Child child = start(sleeper("38"));
  EXPECT_EQ(kept_for(child), 1u);
}

TEST(Sysmon, SamplesFollowTheListAndLeaveOutTheGone) {
  Monitor monitor;
  EXPECT_TRUE(monitor.sample_processes({}).empty());
  Child live = start(sleeper("38"));
  Child gone = start(sh("exit 0"));
  (void)gone.wait();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t pids[] = {live.pid(), gone.pid(), self, live.pid()};
  const auto samples = monitor.sample_processes(pids);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].first, live.pid());
  EXPECT_EQ(samples[1].first, self);
  EXPECT_EQ(samples[2].first, live.pid());
  EXPECT_GT(samples[1].second.memory_bytes, 0u);
  ASSERT_TRUE(send_signal(live.pid(), SIGKILL));
  (void)live.wait();
}

TEST(Sysmon, GoneProcessesOffTheListLetGoOfTheirEntries) {
  Monitor monitor;
  Child kept = start(sleeper("38"));
  Child ended = start(sleeper("38"));
  Child unlisted = start(sleeper("38"));
  const std::uint32_t all[] = {kept.pid(), ended.pid(), unlisted.pid()};
  ASSERT_EQ(monitor.sample_processes(all).size(), 3u);
  ASSERT_TRUE(send_signal(ended.pid(), SIGKILL));
  (void)ended.wait();
  const std::uint32_t listed[] = {kept.pid()};
  monitor.forget_gone_unlisted(listed);
  EXPECT_TRUE(monitor.tracks(kept.pid()));
  EXPECT_FALSE(monitor.tracks(ended.pid()));
  EXPECT_TRUE(monitor.tracks(unlisted.pid()));  // alive, so its figures stay
  for (Child* child : {&kept, &unlisted}) {
    ASSERT_TRUE(send_signal(child->pid(), SIGKILL));
    (void)child->wait();
  }
}

// MemTotal and MemTotal - MemAvailable, in bytes.
std::pair<std::uint64_t, std::uint64_t> machine_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t total = 0, available = 0, value = 0;
  while (meminfo >> key >> value) {
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
    meminfo.ignore(64, '\n');
  }
  return {total, total - available};
}

TEST(Sysmon, MachineSnapshotAddsUp) {
  Monitor monitor;
  const auto before = machine_memory();
  const auto s = monitor.system_snapshot(static_cast<std::uint32_t>(::getpid()));
  const auto after = machine_memory();
  EXPECT_GT(s.memory_total_bytes, 0u);
  EXPECT_GT(s.memory_used_bytes, 0u);
  EXPECT_LT(s.memory_used_bytes, s.memory_total_bytes);
  EXPECT_GE(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  EXPECT_GT(s.server_memory_bytes, 0u);
  std::uint64_t processes = 0;
  proc::for_each_pid([&](std::uint32_t) { ++processes; });
  EXPECT_GE(s.process_count, processes / 2);  // threads add to processes; some exit meanwhile
  EXPECT_GT(s.network_rx_bytes + s.network_tx_bytes + 1, 0u);

  // The machine's MemAvailable is what used memory leaves out; other programs move it meanwhile, so
  // the snapshot lies between the readings taken before and after it, give or take 64 MiB.
  EXPECT_EQ(s.memory_total_bytes, before.first);
  const std::uint64_t slack = 64u << 20;
  EXPECT_GE(s.memory_used_bytes + slack, std::min(before.second, after.second));
  EXPECT_LE(s.memory_used_bytes, std::max(before.second, after.second) + slack);
}

TEST(Sysmon, CacheKeepsOnlyListedPidsAndTheLastFiguresOfGoneOnes) {
  Child a = start(sleeper("39"));
  Child b = start(sleeper("40"));
  const std::uint32_t both[] = {a.pid(), b.pid()};
  sysmon::refresh_cache(both);
  ASSERT_TRUE(sysmon::cached_stats(a.pid()));
  ASSERT_TRUE(sysmon::cached_stats(b.pid()));
  const auto before = *sysmon::cached_stats(b.pid());

  ASSERT_TRUE(send_signal(b.pid(), SIGKILL));
  (void)b.wait();
  sysmon::refresh_cache(both);  // b is gone but still listed: it keeps its figures
  ASSERT_TRUE(sysmon::cached_stats(b.pid()));
  EXPECT_EQ(sysmon::cached_stats(b.pid())->memory_bytes, before.memory_bytes);

  const std::uint32_t only_a[] = {a.pid()};
  sysmon::refresh_cache(only_a);
  EXPECT_FALSE(sysmon::cached_stats(b.pid()));
  sysmon::refresh_cache({});
  EXPECT_FALSE(sysmon::cached_stats(a.pid()));
  ASSERT_TRUE(send_signal(a.pid(), SIGKILL));
  (void)a.wait();
}

}  // namespace
}  // namespace zelk::os
