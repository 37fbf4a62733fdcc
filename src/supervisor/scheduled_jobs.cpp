/*
 * Each function runs the same store query afresh and keeps one field of its result, so two calls
 * in a row may see different states of the store.
 */
#include "supervisor/scheduled_jobs.hpp"

namespace zelk::supervisor {

std::uint32_t count_active_scheduled_jobs(const db::Db& db, const std::string& context_name,
                                          const std::string& action) {
  auto jobs = db.jobs.scheduled_jobs(context_name, action);
  return jobs ? jobs->active : 0;
}

std::uint64_t last_scheduled_run_ms(const db::Db& db, const std::string& context_name,
                                    const std::string& action) {
  auto jobs = db.jobs.scheduled_jobs(context_name, action);
  return jobs ? jobs->last_created_at : 0;
}

}  // namespace zelk::supervisor
