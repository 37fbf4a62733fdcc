// The run status machine: each tick moves runs whose dependencies are met to starting and derives
// a started run's outcome from the phases of its jobs. The decisions are pure functions; the step
// around them asks the store only for run rows and job phases, and only when it has changed.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "records/enums.hpp"

namespace zelk::supervisor {

// What the jobs of a started run say, folded one job at a time.
struct RunTally {
  bool all_succeeded = true;
  bool any_failure = false;
  bool any_active = false;
  bool any_running = false;

  // A job by its phase; absent: the linked job no longer exists.
  void add(std::optional<JobStatus> phase);
};

// The status a starting or running run with at least one job moves to, or nothing.
std::optional<RunStatus> run_outcome(RunStatus current, const RunTally& tally);

// The status a created or waiting run moves to, given whether it has dependencies and whether all
// of them are ok; nothing when it stays.
std::optional<RunStatus> dependency_status(RunStatus current, bool has_dependencies, bool all_ok);

// One pass of the step over the active runs. Gives false when a store call failed or a run was
// changed, so that the caller looks again on the next tick even if the store has not changed.
bool update_runs(const db::Db& db);

// Skips the step while the store has not changed since a pass that found nothing to do.
class RunStatusStep {
 public:
  void tick(const db::Db& db);

 private:
  std::optional<db::ChangeStamp> settled_;
};

}  // namespace zelk::supervisor
