// A job run as a plain child process: spawned with pipes for its output, recorded running, every
// line of its standard output and error captured into the job log, its exit written to the row.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "executor/executor.hpp"
#include "executor/outcome.hpp"
#include "os/spawn.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// Starts the job's script as a child process and gives the wait for its end. `working` is the row
// as loaded; `env` the job's variables, applied over the daemon's environment. The record, script
// and variables go with the start's frame: the wait holds only the child, its output pump and what
// the outcome needs of the row. A start that fails gives a wait that ends at once.
boost::asio::awaitable<boost::asio::awaitable<void>> start_process_job(std::shared_ptr<const Context> ctx,
                                                                       Job working, std::string script,
                                                                       env::Vars env);

// The texts of a kind of job for a start that does not happen.
struct StartTexts {
  std::string_view spawn_error;  // the prefix of a failed exec's error
  std::string_view cancelled;    // the event of a job settled while it started
};

inline constexpr StartTexts kProcessStart{"spawn error: ",
                                          "job was cancelled during spawn; killed newly-spawned child"};

// Ends a held child unstarted, reaps it and logs `event` with the job and the pid: the job was
// settled (normally cancelled) while it started, and the cancel found no process of it.
boost::asio::awaitable<void> end_unstarted(os::Child& child, const Job& job, std::string_view event);

// Saves `running` (the job with the held child's pid) and only then lets the child's program
// begin, so that nothing runs that the row does not show. True when it runs. Otherwise the child
// has ended unstarted and been reaped: the job was settled meanwhile, or the save failed, which
// leaves the job pending for a later tick and, once it has failed `unsaved_start_limit` times in
// a row, fails the job with the store's error if that can be saved. A failed exec fails the job.
boost::asio::awaitable<bool> start_held(const Context& ctx, os::Child& child, const Job& working,
                                        const Job& running, const StartTexts& texts);

// A cancel whose save the store refused: the job it settles, as loaded, and when it was asked.
struct CancelAsk {
  std::uint32_t job_id = 0;
  std::uint64_t created_at = 0;
  std::uint64_t at = 0;
};

// Keeps the ask on the jobs loop `loop` for the job's kept outcome. Made on that loop before the
// cancel's signal, so that the exit the signal causes is never saved in place of the cancel.
void ask_cancel(const boost::asio::any_io_executor& loop, const CancelAsk& ask);

// Saves a job's outcome with `save`, and while the store refuses it tries again every
// `outcome_retry` until the store takes it or the row is settled: the caller reaps the job's
// leader only after this, so the pid that the row names stays the job's until then. A cancel asked
// for the job whose save was refused (`ask_cancel`) is saved instead, as cancelled when it was
// asked. The first refusal is logged. An abort ends the wait with the outcome unsaved.
boost::asio::awaitable<void> keep_outcome(const Context& ctx, const LoadedJob& job,
                                          const std::function<Result<void, db::DbError>()>& save);

}  // namespace zelk::executor
