// Cancelling one job: the row is settled first, then the job's process tree is terminated.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/tree.hpp"

namespace zelk::supervisor {

// Saves an unsettled job as cancelled (finished now, no process id; every other field as it was),
// then terminates the tree of the process it had: SIGTERM, and SIGKILL for what lives after the
// grace time. Blocks for up to that time. A failed save still kills and is returned. A settled job
// (succeeded, failed, cancelled) is left as it is and succeeds alike, so that its outcome and
// finish time stay. "job {id} not found" when no row has the id; a store error as its text.
Result<void, std::string> cancel_job(const db::Db& db, std::uint32_t id, const os::KillSettings& kill = {});

}  // namespace zelk::supervisor
