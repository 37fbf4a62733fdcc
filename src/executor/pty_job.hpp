// A job run on a pseudo-terminal, so that programs that want a terminal behave as they do for a
// person, and so that terminal clients can attach to it while it runs. The terminal is read on the
// jobs loop: each chunk of output, cursor-position reports removed, goes to the session's
// subscribers, its history and, line by line, the job log.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "executor/executor.hpp"
#include "executor/pty_session.hpp"
#include "logs/batcher.hpp"
#include "os/fd.hpp"
#include "records/job.hpp"

namespace zelk::executor {

// Removes the terminal's answers to a cursor-position query (ESC "[" digits ";" digits "R") from
// output, also when one is spread over several reads. Kept from one read to the next.
class CursorReportFilter {
 public:
  // The longest report a terminal sends: ESC "[", five digits, ";", five digits. A longer run of
  // digits is no report and is passed on instead of being held without end.
  static constexpr std::size_t kMaxPending = 13;

  // The bytes to pass on; they may include bytes held from earlier chunks.
  std::string strip(std::string_view chunk);

 private:
  void flush(std::string& out, char b);
  std::string pending_;
  std::uint8_t state_ = 0;  // 0 normal, 1 after ESC, 2 in the parameters after ESC "["
};

// Where a terminal job's output lines go. The terminal merges both streams, so every line counts
// as standard output.
class PtyLineSink {
 public:
  PtyLineSink(std::shared_ptr<logs::LogBatcher> batcher, const Job& job);

  // Logs the lines of one chunk. A line ends at "\n" (with one "\r" before it); the text after the
  // last "\n" is a line of its own, never joined with the next chunk. A character cut by the chunk's
  // end is carried to the next one, so that it is not lost to replacement characters.
  void feed(std::string_view chunk);
  // The output has ended: what the log store dropped of it is reported.
  void finish();

 private:
  logs::LogBatchEntry record() const;
  void push(std::string_view line);
  std::shared_ptr<logs::LogBatcher> batcher_;
  std::string context_name_;
  std::string source_;
  std::uint32_t job_id_;
  std::vector<std::string> tags_;
  std::string carry_;
};

// Runs the job's script on a new terminal of 24 rows and 80 columns and publishes its session in
// the context's table while the process runs. `working` is the row as loaded; `env` the job's
// variables, applied over the daemon's environment (TERM is "xterm-256color" unless they set it).
// No time limit, no retry.
boost::asio::awaitable<void> run_pty_job(std::shared_ptr<const Context> ctx, Job working, std::string script,
                                         env::Vars env);

}  // namespace zelk::executor
