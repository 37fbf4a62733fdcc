#include "executor/stop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>

#include "executor/wait.hpp"
#include "os/signals.hpp"
#include "os/tree.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

asio::awaitable<Result<void, std::string>> stop_process_tree(std::uint32_t pid, std::string stop_signal,
                                                             std::uint64_t timeout_ms,
                                                             StopSettings settings) {
  co_return co_await stop_processes(os::job_processes(pid, os::GroupTable::read()), std::move(stop_signal),
                                    timeout_ms, settings);
}

asio::awaitable<Result<void, std::string>> stop_processes(os::ProcessSet set, std::string stop_signal,
                                                          std::uint64_t timeout_ms, StopSettings settings) {
  const auto grace =
      std::min(std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, INT64_MAX)), settings.max_grace);
  const auto sig = os::parse_signal(stop_signal).value_or(SIGTERM);
  set.signal(sig);
  if (co_await wait_gone(set, Clock::now() + grace, settings.probe)) co_return Result<void, std::string>{};
  set.signal(SIGKILL);
  if (co_await wait_gone(set, Clock::now() + settings.after_kill, settings.probe))
    co_return Result<void, std::string>{};
  const auto survivors = set.alive();
  if (survivors.empty()) co_return Result<void, std::string>{};
  co_return unexpected(fmt::format("failed to stop {} process(es) after SIGKILL: [{}]", survivors.size(),
                                   fmt::join(survivors, ", ")));
}

}  // namespace zelk::executor
