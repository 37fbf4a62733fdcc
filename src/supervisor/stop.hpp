// Stopping a process tree from a loop: its stop signal, a wait on the processes' pidfds that ends
// the moment the last one exits, and SIGKILL for what outlives the stop time-out. Nothing blocks
// the loop but the one read of the process table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/tree.hpp"

namespace zelk::supervisor {

struct StopSettings {
  std::chrono::milliseconds max_timeout{30000};  // cap of a job's stop time-out
  std::chrono::milliseconds kill_wait{2000};     // how long SIGKILL is given
};

// Waits until every member of `set` has exited (true) or the deadline passes (false).
boost::asio::awaitable<bool> wait_gone(os::ProcessSet& set, std::chrono::steady_clock::time_point deadline);

// The stop signal (SIGTERM when the text names none) to the tree of `pid`, descendants deepest
// first, then the wait of up to `timeout_ms`; SIGKILL to the survivors and a wait of `kill_wait`.
// Error: "failed to stop {n} process(es) after SIGKILL: [{pid}, ...]". Cancelling the wait leaves
// the processes as they are.
boost::asio::awaitable<Result<void, std::string>> stop_process_tree(std::uint32_t pid,
                                                                    std::string_view stop_signal,
                                                                    std::uint64_t timeout_ms,
                                                                    const StopSettings& settings = {});

}  // namespace zelk::supervisor
