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

// What a running job keeps of the row it was loaded as, in place of the whole record: who it is,
// its retry budget and spawn, and the fields that its last save writes back as they were loaded.
// While the row stays unsettled, only the sampler's figures and the archive flag change under it,
// so the row with these fields restored is the loaded record.
struct LoadedJob {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  std::uint32_t attempt = 0;
  std::optional<std::uint32_t> max_attempts;  // of the retry policy; none: never retried
  bool is_process = false;
  std::uint64_t started_at = 0;
  std::optional<std::uint32_t> pid;
  bool archived = false;
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> uptime_secs;
  std::optional<std::uint64_t> stats_samples;

  static LoadedJob of(const Job& job);
};

// True while `row` is still the job that `loaded` was read as (a wipe restarts the ids) and no one
// has settled it.
bool still_unsettled(const Job& row, const Job& loaded);
bool still_unsettled(const Job& row, const LoadedJob& loaded);

// What a save that applies only to the unsettled job that was loaded found.
enum class GuardedSave : std::uint8_t { Saved, StoreError, Settled, Gone };

// Saves `next` in one step while the row is still the unsettled job that `loaded` was read as; a
// store error is left in `error` when one is given.
GuardedSave save_if_unsettled(const db::Db& db, const Job& loaded, const Job& next,
                              db::DbError* error = nullptr);

// Saves the running row the same way: true when saved, false when the row is settled or gone.
Result<bool, db::DbError> save_running(const db::Db& db, const Job& working, const Job& running);

// Marks the job failed with the message, in whatever phase it is, and writes the message to its log
// as one standard-error line. Failures are absorbed; a missing row is left alone.
void fail_job(const db::Db& db, std::uint32_t job_id, std::string_view message);
// The same, only while the row is still the job that was loaded.
void fail_job(const db::Db& db, const Job& loaded, std::string_view message);

// How a kind of job treats its process's exit: whether a failure may retry, and the texts of the
// daemon log events that report it.
struct ExitRules {
  bool retries = false;
  std::string_view retry_event;
  std::string_view failed_event;
  std::string_view unexpected_event;  // exit 0 of a process that should keep running
  std::string_view succeeded_event;
};

inline constexpr ExitRules kProcessExit{true, "job will retry", "job failed",
                                        "process job exited unexpectedly with exit code 0", "job succeeded"};
// Terminal jobs are never retried.
inline constexpr ExitRules kTerminalExit{
    false, {}, "PTY job failed", "PTY process job exited unexpectedly with exit code 0", "PTY job succeeded"};

// Writes the outcome of a job whose process exited with `code`: succeeded, failed, or retrying
// while the rules allow it, the action's retry policy has attempts left and the database is not
// draining. `working` is the row as loaded, with the spawn's `started_at` and `pid`; `now` is
// taken after its output has ended. The save applies, in one step, only while the row is still
// that job and not settled; otherwise nothing is written or logged. A save the store refuses
// writes and logs nothing and gives the store's error: the outcome is still to be written, and the
// same call may be made again.
Result<void, db::DbError> finish_job_exit(const db::Db& db, const LoadedJob& working, std::int32_t code,
                                          std::uint64_t now, const ExitRules& rules);

// Saves the job as cancelled at `at`, with no process id, in one step while the row is still the
// unsettled job that was loaded: a cancel whose own save the store refused. The store's error when
// it refuses this one too.
Result<void, db::DbError> finish_cancelled(const db::Db& db, const LoadedJob& working, std::uint64_t at);

// The exit of a plain process job: a failed wait fails the job with "wait error: ...", an exit
// goes through finish_job_exit with its exit_code(). The store's error as finish_job_exit gives it.
Result<void, db::DbError> finish_process_job(const db::Db& db, const LoadedJob& working,
                                             const Result<os::ExitStatus, std::string>& outcome,
                                             std::uint64_t now);

}  // namespace zelk::executor
