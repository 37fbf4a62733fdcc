// A job run as a plain child process: spawned with pipes for its output, recorded running, every
// line of its standard output and error captured into the job log, its exit written to the row.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "executor/executor.hpp"
#include "os/spawn.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// Runs the job's script as a child process whose output is read on `ex`, the jobs loop. `working`
// is the row as loaded; `env` the job's variables, applied over the daemon's environment. The child
// starts in the call, so that the record, script and variables are gone before the wait: the
// awaitable holds only the child and what the outcome needs of the row.
boost::asio::awaitable<void> run_process_job(const boost::asio::any_io_executor& ex,
                                             std::shared_ptr<const Context> ctx, Job working,
                                             std::string script, env::Vars env);

// Ends a child spawned for a job that was settled (normally cancelled) while it started, which the
// cancel found no process of: kills its tree, reaps it and logs `event` with the job and the pid.
boost::asio::awaitable<void> discard_child(const Context& ctx, os::Child& child, const Job& job,
                                           std::string_view event);

}  // namespace zelk::executor
