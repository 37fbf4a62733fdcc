// The order of a graceful stop: the running jobs grouped by the service they belong to and put in
// waves so that a service stops before the running services it requires or comes after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/job.hpp"
#include "records/service.hpp"

namespace zelk::supervisor {

// A job running with a live process when the stop began; owned copies of what the stop needs.
struct RunningJob {
  std::string action;
  std::string context_name;
  std::optional<std::string> service_id;
  std::string stop_signal;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> process_filters;
  std::uint64_t stop_timeout_ms = 0;
  std::uint32_t job_id = 0;
  std::uint32_t pid = 0;

  // `pid` must be present.
  static RunningJob from_job(const Job& job);
};

struct StopTarget {
  std::uint32_t job_id = 0;
  std::uint32_t pid = 0;
  std::string stop_signal;
  std::uint64_t stop_timeout_ms = 0;

  friend bool operator==(const StopTarget&, const StopTarget&) = default;
};

struct StopPlan {
  std::vector<std::vector<StopTarget>> waves;  // none empty; every running job in exactly one
  std::size_t cycle_groups = 0;                // groups of the last wave that a dependency cycle held back
};

// A job belongs to the service of its context named by its `service_id`, or else to the one named
// by its `action`; a job of no service is a group of its own. Dependencies are the `requires` and
// `after` names of a running service that name another running service of its context. The first
// wave holds every group that no running group depends on; each later wave the groups whose
// dependents have all been stopped; what a cycle holds back comes last. Inside a wave, groups and
// their jobs keep the order of `jobs`.
StopPlan shutdown_waves(std::span<const RunningJob> jobs, std::span<const ServiceConfig> services);

}  // namespace zelk::supervisor
