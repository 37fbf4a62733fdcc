// The supervisor's periods, limits and deadlines, with the values the daemon runs with.
#pragma once

#include <chrono>
#include <cstdint>

#include "executor/executor.hpp"
#include "executor/stop.hpp"
#include "supervisor/health.hpp"

namespace zelk::supervisor {

struct Settings {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds refresh{5000};   // service state refresh, measured from the last one's end
  std::chrono::milliseconds purge{3600000};  // archive purge, likewise
  // Jobs started or cancelled per phase and tick; jobs held back or already owned do not count.
  std::uint32_t dispatch_per_phase = 100;
  // Every job held back by a dependency is looked at again this often, whatever else wakes it.
  std::chrono::milliseconds hold_sweep{5000};
  // The graceful stop's own deadline for starting waves, and the limit its caller gives it.
  std::chrono::milliseconds graceful_limit{30000};
  // SIGTERM to SIGKILL in the tree kills of the clean-up and the force stop.
  std::chrono::milliseconds kill_grace{2000};
  // Each job's stop in a graceful stop wave.
  executor::StopSettings stop;
  executor::Settings executor;
  // The health probes of process jobs.
  health::ProbeSettings health;
};

}  // namespace zelk::supervisor
