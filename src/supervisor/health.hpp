// The health probe of one process job: it waits for the job's process, checks the targets of the
// action's health checks at their intervals, and sends the action's stop signal to the process
// when one check has failed as often in a row as it may. It never changes the job row; the
// executor sees the process end. Dispatch starts it beside the executor task, which aborts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "net/probe.hpp"

namespace zelk::supervisor::health {

struct ProbeSettings {
  std::chrono::milliseconds wait_step{200};     // between reads of the row while waiting for the pid
  std::chrono::milliseconds wait_limit{30000};  // then the probe gives up
  std::chrono::milliseconds min_tick{100};
};

struct ProbeDefs {
  std::vector<net::ProbeConfig> checks;  // in the action's order, checks without a target left out
  std::string stop_signal;
};

// Nothing when the job cannot be read or does not exist.
std::optional<ProbeDefs> load_probe_defs(const db::Db& db, std::uint32_t job_id);

// The job is running with that pid, and the process is the daemon's own and runs (os::owned_alive).
bool is_still_supervised(const db::Db& db, std::uint32_t job_id, std::uint32_t pid);

// Sends the stop signal (SIGTERM when it does not parse) to that one process, while it is the
// daemon's own: a job that ended during the probe leaves its number to whoever takes it next.
void signal_unhealthy_action(std::string_view stop_signal, std::uint32_t pid);

// The smallest interval of the checks, at least `min_tick`.
std::chrono::milliseconds tick_period(const std::vector<net::ProbeConfig>& checks,
                                      std::chrono::milliseconds min_tick);

// When the checks of one probe run, decided on the probe's own ticks. A tick's time is its place on
// the schedule, or the moment it was taken when that was more than 5 ms late; the following ticks
// then go on from there (late ticks are not made up). A check runs at the first tick whose time has
// reached its due time and is next due one interval after that tick's time, so a check due exactly
// at a tick is never put off by the timer's jitter.
class CheckSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is at `start`, and each check is first due one interval after it.
  CheckSchedule(const std::vector<net::ProbeConfig>& checks, std::chrono::milliseconds period,
                Clock::time_point start);

  Clock::time_point next_tick() const { return next_; }
  // The tick taken at `taken`: the indices of the checks due at it, in order.
  std::vector<std::size_t> take(Clock::time_point taken);

 private:
  std::vector<std::uint64_t> intervals_;
  std::vector<Clock::time_point> due_;
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// The probe task; ends by itself or when its caller aborts it.
boost::asio::awaitable<void> run_health_probe(std::shared_ptr<db::Db> db, std::uint32_t job_id,
                                              boost::asio::thread_pool& blocking,
                                              ProbeSettings settings = {});

}  // namespace zelk::supervisor::health
