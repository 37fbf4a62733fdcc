// Cancelling one job: the row is settled first, then the job's process tree is terminated.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/tree.hpp"

namespace zelk::supervisor {

// Saves the job as cancelled (finished now, no process id; every other field as it was), whatever
// its phase, then terminates the tree of the process it had: SIGTERM, and SIGKILL for what lives
// after the grace time. Blocks for up to that time. A failed save still kills and is returned.
// "job {id} not found" when no row has the id; a store error as its text.
Result<void, std::string> cancel_job(const db::Db& db, std::uint32_t id, const os::KillSettings& kill = {});

}  // namespace zelk::supervisor
