// A job run as a plain child process: spawned with pipes for its output, recorded running, every
// line of its standard output and error captured into the job log, its exit written to the row.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "executor/executor.hpp"
#include "logs/batcher.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// Runs the job's script as a child process. `working` is the row as loaded; `env` the job's
// variables, applied over the daemon's environment.
boost::asio::awaitable<void> run_process_job(std::shared_ptr<const Context> ctx, Job working,
                                             std::string script, env::Vars env);

// Ends a child spawned for a job that was settled (normally cancelled) while it started, which the
// cancel found no process of: kills its tree, reaps it and logs `event` with the job and the pid.
boost::asio::awaitable<void> discard_child(const Context& ctx, os::Child& child, const Job& job,
                                           std::string_view event);

// Where one stream's lines go.
struct LineSink {
  std::shared_ptr<logs::LogBatcher> batcher;
  std::string context_name;
  std::string source;
  std::uint32_t job_id = 0;
  std::uint32_t attempt = 0;
  std::string stream;  // "stdout" or "stderr"
};

// Reads the pipe to its end on the calling loop and pushes each line, its "\n" and one "\r" before
// it removed, invalid UTF-8 replaced by U+FFFD. A line longer than the log store accepts is not
// kept: it is counted as too large, and capture goes on with the next line. A read error ends it.
boost::asio::awaitable<void> pump_output_lines(os::Fd pipe, LineSink sink);

}  // namespace zelk::executor
