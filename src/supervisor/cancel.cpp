#include "supervisor/cancel.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"

namespace zelk::supervisor {

Result<void, std::string> cancel_job(const db::Db& db, std::uint32_t id, const os::KillSettings& kill) {
  auto loaded = db.jobs.get(id);
  if (!loaded) return unexpected(loaded.error().text());
  if (!*loaded) return unexpected(fmt::format("job {} not found", id));

  // Read and settle in one step, so the process id killed is the one the cancelled row last had. A
  // settled job keeps its outcome, and whatever pid its row still names is no process of its own.
  std::optional<std::uint32_t> pid;
  bool settled = is_terminal((*loaded)->phase);
  auto saved = db.jobs.update(id, [&](Job& job) {
    settled = is_terminal(job.phase);
    if (settled) return false;
    pid = job.pid;
    job.phase = JobStatus::Cancelled;
    job.finished_at = now_ms();
    job.pid.reset();
    return true;
  });
  // A row deleted meanwhile still has its process ended: the pid is the one loaded.
  if ((!saved || !*saved) && !settled) pid = (*loaded)->pid;
  if (pid) os::kill_process_tree(*pid, kill);
  if (!saved) return unexpected(saved.error().text());
  return {};
}

}  // namespace zelk::supervisor
