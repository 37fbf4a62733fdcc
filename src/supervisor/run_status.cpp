#include "supervisor/run_status.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "json/codec.hpp"

namespace zelk::supervisor {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor";

std::string status_text(RunStatus status) { return std::string(json::enum_name(status)); }

bool is_settled(JobStatus phase) {
  return phase == JobStatus::Succeeded || phase == JobStatus::Failed || phase == JobStatus::Cancelled;
}

// Whether every dependency of the run exists and is ok, in their order, up to the first that is
// not. A dependency that cannot be read is not ok; `unread` tells the caller to look again.
bool dependencies_ok(const db::Db& db, const RunRecord& run, bool& unread) {
  for (std::uint32_t id : run.dependencies) {
    auto dep = db.runs.get(id);
    if (!dep) {
      log::error(kTarget, "failed to load dependency run",
                 {{"run_id", run.id}, {"dependency", id}, {"error", dep.error().text()}});
      unread = true;
      return false;
    }
    if (!*dep || (*dep)->status != RunStatus::Ok) return false;
  }
  return true;
}

}  // namespace

void RunTally::add(std::optional<JobStatus> phase) {
  if (phase == JobStatus::Succeeded) return;
  all_succeeded = false;
  if (!phase || is_settled(*phase)) {
    any_failure = true;
  } else {
    any_active = true;
    any_running = any_running || *phase == JobStatus::Running;
  }
}

std::optional<RunStatus> run_outcome(RunStatus current, const RunTally& tally) {
  if (tally.all_succeeded) return RunStatus::Ok;
  if (tally.any_failure && !tally.any_active) return RunStatus::Error;
  if (current == RunStatus::Starting && tally.any_running) return RunStatus::Running;
  return std::nullopt;
}

std::optional<RunStatus> dependency_status(RunStatus current, bool has_dependencies, bool all_ok) {
  if (current != RunStatus::Created && current != RunStatus::WaitingDeps) return std::nullopt;
  if (!has_dependencies) {
    if (current == RunStatus::Created) return RunStatus::Starting;
    return std::nullopt;  // waiting for nothing: only an outside change moves it
  }
  const RunStatus next = all_ok ? RunStatus::Starting : RunStatus::WaitingDeps;
  if (next == current) return std::nullopt;
  return next;
}

// The status changes of runs that are past their dependencies, saved together: a stop that ends a
// thousand runs writes the disk once, not a thousand times.
class StatusSaves {
 public:
  void add(RunRecord run) { runs_.push_back(std::move(run)); }

  // Saves and logs what was added. Called before dependencies are read, so that a run sees
  // the changes of the runs listed before it as it would had each been saved at once.
  void flush(const db::Db& db) {
    if (runs_.empty()) return;
    const auto saved = db.runs.update_all(runs_);
    for (const RunRecord& run : runs_) {
      if (!saved) {
        log::error(kTarget, "failed to update run status",
                   {{"run_id", run.id}, {"error", saved.error().text()}});
      } else if (run.status == RunStatus::Ok || run.status == RunStatus::Error) {
        log::info(kTarget, "run completed", {{"run_id", run.id}, {"status", status_text(run.status)}});
      }
    }
    runs_.clear();
  }

 private:
  std::vector<RunRecord> runs_;
};

bool update_runs(const db::Db& db) {
  auto runs = db.runs.list_active();
  if (!runs) {
    log::error(kTarget, "failed to list active runs for completion check", {{"error", runs.error().text()}});
    return false;
  }
  bool settled = true;
  StatusSaves saves;
  for (RunRecord& run : *runs) {
    if (run.status == RunStatus::Created || run.status == RunStatus::WaitingDeps) {
      const bool has_deps = !run.dependencies.empty();
      if (has_deps) saves.flush(db);
      bool unread = false;
      const auto next = dependency_status(run.status, has_deps, has_deps && dependencies_ok(db, run, unread));
      if (unread) settled = false;
      if (!next) continue;
      settled = false;
      RunRecord changed = run;
      changed.status = *next;
      if (*next == RunStatus::Starting) changed.started_at = now_ms();
      auto saved = db.runs.update(changed);
      if (!has_deps) {
        if (!saved)
          log::error(kTarget, "failed to advance run to Starting",
                     {{"run_id", run.id}, {"error", saved.error().text()}});
      } else if (saved) {
        log::info(kTarget, "run dep status updated", {{"run_id", run.id}, {"status", status_text(*next)}});
      } else {
        log::error(kTarget, "failed to update run dep status",
                   {{"run_id", run.id}, {"error", saved.error().text()}});
      }
      continue;
    }
    if (run.status != RunStatus::Starting && run.status != RunStatus::Running) continue;
    auto phases = db.runs.job_phases(run.id);
    if (!phases) {
      log::error(kTarget, "failed to load job IDs for run",
                 {{"run_id", run.id}, {"error", phases.error().text()}});
      settled = false;
      continue;
    }
    if (phases->empty()) continue;
    RunTally tally;
    for (const auto& entry : *phases) tally.add(entry.second);
    const auto next = run_outcome(run.status, tally);
    if (!next) continue;
    settled = false;
    RunRecord changed = run;
    changed.status = *next;
    const bool finished = *next == RunStatus::Ok || *next == RunStatus::Error;
    if (finished) changed.finished_at = now_ms();
    saves.add(std::move(changed));
  }
  saves.flush(db);
  return settled;
}

void RunStatusStep::tick(const db::Db& db) {
  auto stamp = db.change_stamp();
  if (stamp && settled_ == *stamp) return;
  settled_.reset();
  if (update_runs(db) && stamp) settled_ = *stamp;
}

}  // namespace zelk::supervisor
