// The store's view of one scheduled action that the scheduler and the schedule methods share: its
// open scheduled jobs, against the instance limit, and when it last fired. Both consider every
// unarchived job of the action tagged "scheduled", and count a failed read as none.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.hpp"

namespace zelk::supervisor {

// Scheduled jobs of the action in phase pending, running or retrying.
std::uint32_t count_active_scheduled_jobs(const db::Db& db, const std::string& context_name,
                                          const std::string& action);

// The creation time of the action's newest scheduled job, in milliseconds; 0 when there is none.
std::uint64_t last_scheduled_run_ms(const db::Db& db, const std::string& context_name,
                                    const std::string& action);

}  // namespace zelk::supervisor
