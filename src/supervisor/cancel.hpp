// Cancelling jobs: each row is settled first, then the job's processes are ended, either the way
// a cancel ends them (SIGTERM and a short grace) or the way the job's action asks. The rows are
// settled and the processes found on the caller's executor; the wait for them to end runs on the
// loop given (the jobs loop) with pidfds and timers, so that no thread is held while they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "os/tree.hpp"
#include "records/job.hpp"

namespace zelk::supervisor {

// Clears the pid of a row being settled for a stop, unless the row must keep it while the stop
// runs: without cgroups, a row whose process identity is saved names its process until the stop is
// done (`release_stopped`), so that a daemon that dies meanwhile leaves the next one what it needs
// to finish that stop. With cgroups the job's cgroup is that record.
void settle_pid(Job& row);

// Clears the pids that settled rows of these jobs kept for a stop that is now done.
void release_stopped(const db::Db& db, std::span<const std::uint32_t> ids);

// Saves an unsettled job as cancelled (finished now, its process id as `settle_pid` leaves it and
// cleared once its processes are gone; every other field as it was), then terminates the processes
// it had (`os::job_processes`): SIGTERM, SIGKILL for what lives after the grace time, and a last
// wait (`executor::stop_processes`) on `loop`. Completes once they are gone, up to that long. A
// failed save still kills and is returned, and is first asked of the
// job's kept outcome (`executor::ask_cancel`), so that the job ends cancelled once the store takes
// writes. A settled job (succeeded, failed, cancelled) is left as it is and succeeds alike, so that
// its outcome and finish time stay. "job {id} not found" when no row has the id; a store error as
// its text.
boost::asio::awaitable<Result<void, std::string>> cancel_job(const db::Db& db, std::uint32_t id,
                                                             boost::asio::any_io_executor loop,
                                                             os::KillSettings kill = {});

// Settles each job as `cancel_job` does, then stops them all at once on `loop`, each with its
// action's stop signal and SIGKILL after its stop time-out (at most `max_grace`): the call takes the
// longest of those, not their sum. One save outcome per job, in order.
boost::asio::awaitable<std::vector<Result<void, std::string>>> stop_jobs(
    const db::Db& db, std::vector<Job> jobs, boost::asio::any_io_executor loop,
    std::chrono::milliseconds max_grace = std::chrono::seconds(30));

}  // namespace zelk::supervisor
