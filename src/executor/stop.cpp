#include "executor/stop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>

#include "base/text.hpp"
#include "executor/wait.hpp"
#include "os/signals.hpp"
#include "os/tree.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

asio::awaitable<Result<void, std::string>> stop_process_tree(std::uint32_t pid, std::string stop_signal,
                                                             std::uint64_t timeout_ms, StopSettings settings,
                                                             std::uint32_t job_id) {
  co_return co_await stop_processes(os::job_processes(job_id, pid, os::GroupTable()), std::move(stop_signal),
                                    timeout_ms, settings);
}

asio::awaitable<Result<void, std::string>> stop_processes(os::ProcessSet set, std::string stop_signal,
                                                          std::uint64_t timeout_ms, StopSettings settings) {
  const auto grace =
      std::min(std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, INT64_MAX)), settings.max_grace);
  const auto sig = os::parse_signal(stop_signal).value_or(SIGTERM);
  set.signal(sig);
  const bool gone = co_await wait_gone(set, Clock::now() + grace, settings.probe);
  // Also when every member found has gone: the groups taken get it, for what forked meanwhile.
  if (gone && set.contained()) co_return Result<void, std::string>{};
  set.signal(SIGKILL);
  if (gone) co_return Result<void, std::string>{};
  if (co_await wait_gone(set, Clock::now() + settings.after_kill, settings.probe))
    co_return Result<void, std::string>{};
  const auto survivors = set.alive();
  if (survivors.empty()) co_return Result<void, std::string>{};
  co_return unexpected(fmt::format("failed to stop {} process(es) after SIGKILL: [{}]", survivors.size(),
                                   fmt::join(survivors, ", ")));
}

Result<os::Fd, std::string> job_cgroup_entry(std::uint32_t job_id) {
  if (!os::job_cgroups()) return os::Fd();
  const os::JobCgroup cgroup = os::JobCgroup::make(job_id);
  os::Fd procs = cgroup ? cgroup.procs() : os::Fd();
  if (!procs) return unexpected("cgroup: " + os_error(errno));
  return procs;
}

asio::awaitable<void> end_leftovers(const db::Db& db, std::uint32_t job_id, std::uint32_t pid, bool service,
                                    std::string stop_signal, std::uint64_t timeout_ms) {
  os::JobCgroup cgroup = os::JobCgroup::open(job_id);
  if (service && !cgroup) {
    auto row = db.jobs.get(job_id);
    service = !row || !*row || (*row)->phase != JobStatus::Cancelled;
  }
  if (service && (!cgroup || cgroup.populated()))
    (void)co_await stop_process_tree(pid, std::move(stop_signal), timeout_ms, {}, job_id);
  if (cgroup) (void)cgroup.remove();
}

}  // namespace zelk::executor
