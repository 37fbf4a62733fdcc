#include "executor/process_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/command.hpp"
#include "executor/outcome.hpp"
#include "executor/stop.hpp"
#include "executor/wait.hpp"
#include "logs/config.hpp"
#include "logs/record.hpp"
#include "net/runtime.hpp"
#include "os/proc.hpp"
#include "os/spawn.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reads go into one buffer per thread, so a pump holds none while it waits: a thousand quiet jobs
// cost no buffers, and a loud one drains the whole pipe in one read.
constexpr std::size_t kReadBuffer = 65536;
// Reads in a row before a pump waits again, so that a flood leaves the loop to the other jobs.
constexpr int kReadsPerWake = 16;

// The log store takes lines of up to kMaxContentBytes; one byte more may be the "\r" of a CR LF.
constexpr std::size_t kMaxLineBytes = logs::kMaxContentBytes + 1;

// Where a job's output lines go; one for both of its streams.
struct JobOutput {
  std::shared_ptr<logs::LogBatcher> batcher;
  std::string context_name;
  std::string source;        // "<ctx>.<action>.<id>", as the lines carry it
  std::string store_source;  // the log store's source for every line of the job
  std::uint32_t job_id = 0;
  std::uint32_t attempt = 0;
};

// One stream's lines. Between lines it holds nothing but a line cut by a read.
class LineSplitter {
 public:
  explicit LineSplitter(bool error) : error_(error) {}

  void feed(const JobOutput& out, std::string_view bytes) {
    while (!bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
      append(bytes.substr(0, take));
      if (!nl) return;
      end_line(out, true);
      bytes.remove_prefix(take + 1);
    }
  }

  // The bytes after the last "\n" form the last line.
  void finish(const JobOutput& out) {
    if (!line_.empty() || too_long_ != 0) end_line(out, false);
    std::string().swap(line_);
  }

  // Both streams have ended: what the store dropped of them and has not yet said is reported,
  // as a line of this stream.
  void settle(const JobOutput& out) const { out.batcher->settle(record(out)); }

 private:
  void append(std::string_view part) {
    if (too_long_ != 0) {
      too_long_ += part.size();
      return;
    }
    if (line_.size() + part.size() > kMaxLineBytes) {
      too_long_ = line_.size() + part.size();
      line_.clear();
      return;
    }
    line_.append(part);
  }

  void end_line(const JobOutput& out, bool terminated) {
    if (terminated && too_long_ == 0 && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (too_long_ != 0 || line_.size() > logs::kMaxContentBytes)
      out.batcher->count_too_large(out.store_source, too_long_ != 0 ? too_long_ : line_.size());
    else
      push(out);
    line_.clear();
    too_long_ = 0;
  }

  logs::LogBatchEntry record(const JobOutput& out) const {
    logs::LogBatchEntry record;
    record.context_name = out.context_name;
    record.src = out.source;
    record.tags = job_log_tags(out.job_id, out.attempt, error_ ? "stderr" : "stdout");
    record.epoch = static_cast<std::uint32_t>(now_ms() / 1000);
    record.job_id = out.job_id;
    record.error = error_;
    return record;
  }

  // Admission comes first: a job that floods its output mostly meets the rate limit, and such a
  // line should cost no copy.
  void push(const JobOutput& out) {
    const bool valid = is_valid_utf8(line_);
    std::string content = valid ? std::string() : utf8_lossy(line_);
    if (!out.batcher->admit(out.store_source, valid ? line_.size() : content.size())) return;
    logs::LogBatchEntry line = record(out);
    line.content = valid ? line_ : std::move(content);
    out.batcher->push_admitted(out.store_source, std::move(line));
  }

  std::string line_;
  std::size_t too_long_ = 0;  // the length so far of a line too long to keep; 0 for none
  bool error_;                // the standard error stream
};

// Reads a job's standard output and error to their ends on the jobs loop and pushes each line,
// its "\n" and one "\r" before it removed, invalid UTF-8 replaced by U+FFFD. A line longer than
// the log store accepts is not kept: it is counted as too large with its length, and capture goes
// on with the next line. A read error ends a stream. The pump is held by the waits on its open pipes, not by
// a coroutine, so that an aborted executor leaves it running and a quiet job costs two waits.
class OutputPump : public std::enable_shared_from_this<OutputPump> {
 public:
  OutputPump(const asio::any_io_executor& ex, JobOutput out, os::Fd out_pipe, os::Fd err_pipe)
      : out_(std::move(out)),
        streams_{Stream{asio::posix::stream_descriptor(ex, out_pipe.release()), LineSplitter(false)},
                 Stream{asio::posix::stream_descriptor(ex, err_pipe.release()), LineSplitter(true)}},
        wake_(ex, Clock::time_point::max()) {}

  void start() {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      streams_[i].pipe.non_blocking(true);
      arm(i);
    }
  }

  // True once every holder of the pipes (the child's descendants too) has closed them.
  bool ended() const { return open_ == 0; }
  // Cancelled when the last pipe ends.
  asio::steady_timer& wake() { return wake_; }

 private:
  struct Stream {
    asio::posix::stream_descriptor pipe;
    LineSplitter lines;
  };

  void arm(std::size_t i) {
    streams_[i].pipe.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), i](const boost::system::error_code& ec) { self->on_readable(i, ec); });
  }

  void on_readable(std::size_t i, const boost::system::error_code& woke) {
    thread_local std::array<char, kReadBuffer> buffer;
    Stream& stream = streams_[i];
    bool open = !woke;
    for (int reads = 0; open && reads < kReadsPerWake; ++reads) {
      boost::system::error_code ec;
      const std::size_t n = stream.pipe.read_some(asio::buffer(buffer), ec);
      stream.lines.feed(out_, std::string_view(buffer.data(), n));
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) open = false;
    }
    if (open) return arm(i);
    stream.lines.finish(out_);
    boost::system::error_code ignored;
    stream.pipe.close(ignored);
    if (--open_ != 0) return;
    streams_[1].lines.settle(out_);  // a report of the daemon's, so on standard error
    wake_.cancel();
  }

  JobOutput out_;
  std::array<Stream, 2> streams_;
  asio::steady_timer wake_;
  int open_ = 2;
};

// The cancels asked of a jobs loop whose saves the store refused, by job: a service of the loop's
// context, so each daemon's loop has its own. Jobs loop only.
class CancelAsks : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CancelAsks(asio::execution_context& owner) : service(owner) {}
  std::unordered_map<std::uint32_t, CancelAsk> asks;

 private:
  void shutdown() override {}
};

std::unordered_map<std::uint32_t, CancelAsk>& cancel_asks(const asio::any_io_executor& loop) {
  return asio::use_service<CancelAsks>(asio::query(loop, asio::execution::context)).asks;
}

void log_started(const Job& job, std::uint32_t pid) {
  log::info(kTarget, "job process started", {{"job_id", job.id}, {"pid", pid}, {"action", job.action}});
}

os::Command build_command(ProgramLine line, const Job& job, const env::Vars& vars) {
  os::Command command;
  command.program = std::move(line.program);
  command.args = std::move(line.args);
  command.env = os::overlay_env(env::all(), vars);
  command.dir = job.spec.dir.value_or("");
  command.in = os::Stdio::null();
  command.out = os::Stdio::pipe();
  command.err = os::Stdio::pipe();
  command.held = true;
  command.leave_margin = true;
  command.start_umask = true;
  return command;
}

asio::awaitable<void> nothing() { co_return; }

// The rest of a started job: its exit, the end of its output, its outcome.
asio::awaitable<void> watch_process(std::shared_ptr<const Context> ctx, os::Child child, LoadedJob job,
                                    std::shared_ptr<OutputPump> output, bool service, std::string stop_signal,
                                    std::uint64_t stop_timeout_ms) {
  // The child is reaped only once its outcome is saved: until then its pid, and with it the id of
  // its group, stays the job's, so a stop still reaches what the job left running in its group, and
  // never a process that took the number over.
  auto outcome = co_await wait_exit(child, Reap::Later);
  // The exit counts once every holder of the pipes (the child's descendants too) has closed them.
  while (!output->ended()) co_await output->wake().async_wait(kTuple);
  const std::uint64_t now = now_ms();
  co_await keep_outcome(*ctx, job, [&] { return finish_process_job(*ctx->db, job, outcome, now); });
  co_await end_leftovers(*ctx->db, job.id, child.pid(), service, std::move(stop_signal), stop_timeout_ms);
  (void)child.try_wait();
}

}  // namespace

asio::awaitable<void> end_unstarted(os::Child& child, const Job& job, std::string_view event) {
  child.close_gate();
  (void)co_await wait_exit(child);
  log::warn(kTarget, event, {{"job_id", job.id}, {"pid", child.pid()}, {"action", job.action}});
}

asio::awaitable<bool> start_held(const Context& ctx, os::Child& child, const Job& working, const Job& running,
                                 const StartTexts& texts) {
  auto saved = save_running(*ctx.db, working, running);
  auto& unsaved = *ctx.unsaved_starts;
  if (saved && *saved) {
    unsaved.erase(working.id);
    auto opened = child.open_gate();
    if (opened) co_return true;
    (void)co_await wait_exit(child);
    fail_job(*ctx.db, working, std::string(texts.spawn_error) + opened.error().text());
    co_return false;
  }
  if (saved) {
    unsaved.erase(working.id);
    co_await end_unstarted(child, working, texts.cancelled);
    co_return false;
  }
  child.close_gate();
  (void)co_await wait_exit(child);
  const std::string error = saved.error().text();
  const std::uint32_t failures = ++unsaved[working.id];
  log::warn(kTarget, "failed to record job running; not started",
            {{"job_id", working.id}, {"attempts", failures}, {"error", error}});
  if (failures >= ctx.settings.unsaved_start_limit) {
    unsaved.erase(working.id);
    fail_job(*ctx.db, working, error);
  }
  co_return false;
}

void ask_cancel(const asio::any_io_executor& loop, const CancelAsk& ask) {
  cancel_asks(loop)[ask.job_id] = ask;
}

asio::awaitable<void> keep_outcome(const Context& ctx, const LoadedJob& job,
                                   const std::function<Result<void, db::DbError>()>& save) {
  auto& asks = cancel_asks(co_await asio::this_coro::executor);
  const auto attempt = [&] {
    const auto ask = asks.find(job.id);
    if (ask == asks.end() || ask->second.created_at != job.created_at) return save();
    return finish_cancelled(*ctx.db, job, ask->second.at);
  };
  auto saved = attempt();
  if (!saved) {
    log::error(kTarget, "failed to save job outcome", {{"job_id", job.id}, {"error", saved.error().text()}});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    do {
      timer.expires_after(ctx.settings.outcome_retry);
      const auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
    } while (!attempt());
  }
  asks.erase(job.id);
}

asio::awaitable<asio::awaitable<void>> start_process_job(std::shared_ptr<const Context> ctx, Job working,
                                                         std::string script, env::Vars vars) {
  const db::Db& db = *ctx->db;
  auto line = program_line(working.spec.interpreter, script);
  if (!line) {
    fail_job(db, working, "spawn error: the interpreter starts no process");
    co_return nothing();
  }
  auto cgroup = job_cgroup_entry(working.id);
  if (!cgroup) {
    fail_job(db, working, "spawn error: " + cgroup.error());
    co_return nothing();
  }
  os::Command command = build_command(std::move(*line), working, vars);
  command.cgroup = cgroup->get();
  auto spawned = os::spawn(command);
  cgroup->reset();
  if (!spawned) {
    fail_job(db, working, "spawn error: " + spawned.error().text());
    co_return nothing();
  }
  os::Child child = std::move(*spawned);
  const std::uint32_t pid = child.pid();

  Job running = working;
  running.phase = JobStatus::Running;
  running.started_at = now_ms();
  running.pid = pid;
  // Read before the gate opens, while the held child cannot have exited: the process is the job's.
  running.proc_start = os::proc::identity(pid);
  if (!co_await start_held(*ctx, child, working, running, kProcessStart)) co_return nothing();
  working.started_at = running.started_at;
  working.pid = pid;
  log_started(working, pid);

  JobOutput out;
  out.batcher = ctx->log_batcher;
  out.context_name = working.context_name;
  out.source = job_log_source(working.context_name, working.action, working.id);
  out.store_source = logs::build_record_source(working.context_name, out.source, working.id);
  out.job_id = working.id;
  out.attempt = working.attempt;
  auto output = std::make_shared<OutputPump>(co_await asio::this_coro::executor, std::move(out),
                                             std::move(child.out), std::move(child.err));
  output->start();
  co_return watch_process(std::move(ctx), std::move(child), LoadedJob::of(working), std::move(output),
                          working.service_id.has_value(), std::move(working.spec.stop_signal),
                          working.spec.stop_timeout_ms);
}

}  // namespace zelk::executor
