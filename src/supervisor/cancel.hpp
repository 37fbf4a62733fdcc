// Cancelling jobs: each row is settled first, then the job's processes are ended, either the way
// a cancel ends them (SIGTERM and a short grace) or the way the job's action asks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/tree.hpp"
#include "records/job.hpp"

namespace zelk::supervisor {

// Saves an unsettled job as cancelled (finished now, no process id; every other field as it was),
// then terminates the processes it had (`os::job_processes`): SIGTERM, and SIGKILL for what lives
// after the grace time. Blocks for up to that time. A failed save still kills and is returned. A
// settled job (succeeded, failed, cancelled) is left as it is and succeeds alike, so that its
// outcome and finish time stay. "job {id} not found" when no row has the id; a store error as its
// text.
Result<void, std::string> cancel_job(const db::Db& db, std::uint32_t id, const os::KillSettings& kill = {});

// Settles each job as `cancel_job` does, then stops them all at once, each with its action's stop
// signal and SIGKILL after its stop time-out (at most `max_grace`): the call takes the longest of
// those, not their sum. One save outcome per job, in order.
std::vector<Result<void, std::string>> stop_jobs(
    const db::Db& db, std::span<const Job> jobs,
    std::chrono::milliseconds max_grace = std::chrono::seconds(30));

}  // namespace zelk::supervisor
