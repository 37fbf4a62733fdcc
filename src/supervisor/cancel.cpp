#include "supervisor/cancel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "base/clock.hpp"
#include "os/signals.hpp"

namespace zelk::supervisor {

namespace {

struct Settled {
  std::optional<std::uint32_t> pid;  // whose processes to end
  Result<void, std::string> saved;
};

// Reads and settles in one step, so the process ended is the one the cancelled row last had. A
// settled job keeps its outcome, and whatever pid its row still names is no process of its own.
Settled settle(const db::Db& db, const Job& loaded) {
  Settled settled;
  bool terminal = is_terminal(loaded.phase);
  auto saved = db.jobs.update(loaded.id, [&](Job& job) {
    terminal = is_terminal(job.phase);
    if (terminal) return false;
    settled.pid = job.pid;
    job.phase = JobStatus::Cancelled;
    job.finished_at = now_ms();
    job.pid.reset();
    return true;
  });
  // A row deleted meanwhile still has its process ended: the pid is the one loaded.
  if ((!saved || !*saved) && !terminal) settled.pid = loaded.pid;
  if (!saved) settled.saved = unexpected(saved.error().text());
  return settled;
}

}  // namespace

Result<void, std::string> cancel_job(const db::Db& db, std::uint32_t id, const os::KillSettings& kill) {
  auto loaded = db.jobs.get(id);
  if (!loaded) return unexpected(loaded.error().text());
  if (!*loaded) return unexpected(fmt::format("job {} not found", id));
  Settled settled = settle(db, **loaded);
  if (settled.pid) os::kill_process_tree(*settled.pid, kill, id);
  return std::move(settled.saved);
}

std::vector<Result<void, std::string>> stop_jobs(const db::Db& db, std::span<const Job> jobs,
                                                 std::chrono::milliseconds max_grace) {
  std::vector<Result<void, std::string>> saved;
  std::vector<os::TreeStop> stops;
  for (const Job& job : jobs) {
    Settled settled = settle(db, job);
    saved.push_back(std::move(settled.saved));
    if (!settled.pid) continue;
    const auto timeout = std::chrono::milliseconds(
        std::min<std::uint64_t>(job.spec.stop_timeout_ms, static_cast<std::uint64_t>(max_grace.count())));
    stops.push_back(
        {job.id, *settled.pid, os::parse_signal(job.spec.stop_signal).value_or(SIGTERM), timeout});
  }
  os::stop_process_trees(stops);
  return saved;
}

}  // namespace zelk::supervisor
