// How a job's end is written: the source and tags of its log lines, the failure of a job around its
// process (no script, a spawn error, a wait error) and the phase that follows its process's exit,
// with the retry decision of the whole system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/spawn.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// "<ctx>.<action>.<id>" from the sanitised context and action names; a part that is empty after
// sanitising is left out, so that the source stays one the log store accepts.
std::string job_log_source(std::string_view context_name, std::string_view action, std::uint32_t job_id);

// "job:<id>", then "attempt:<n>" from the second attempt on, then "stream:<stream>".
std::vector<std::string> job_log_tags(std::uint32_t job_id, std::uint32_t attempt, std::string_view stream);

// -1 for a process ended by a signal, else its exit status.
std::int32_t exit_code(const os::ExitStatus& status);

// True while `row` is still the job that `loaded` was read as (a wipe restarts the ids) and no one
// has settled it.
bool still_unsettled(const Job& row, const Job& loaded);

// Marks the job failed with the message, in whatever phase it is, and writes the message to its log
// as one standard-error line. Failures are absorbed; a missing row is left alone.
void fail_job(const db::Db& db, std::uint32_t job_id, std::string_view message);
// The same, only while the row is still the job that was loaded.
void fail_job(const db::Db& db, const Job& loaded, std::string_view message);

// Writes the outcome of a process job's exit: succeeded, failed, or retrying while the action's
// retry policy has attempts left and the database is not draining. `working` is the row as loaded,
// with the spawn's `started_at` and `pid`; `now` is taken after its output has ended. The save
// applies, in one step, only while the row is still that job and not settled; otherwise nothing is
// written or logged.
void finish_process_job(const db::Db& db, std::uint32_t job_id, const Job& working,
                        const Result<os::ExitStatus, std::string>& outcome, std::uint64_t now);

}  // namespace zelk::executor
