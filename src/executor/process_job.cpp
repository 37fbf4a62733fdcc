#include "executor/process_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <exception>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/command.hpp"
#include "executor/outcome.hpp"
#include "executor/wait.hpp"
#include "logs/config.hpp"
#include "net/runtime.hpp"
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

// The output pumps outlive an aborted executor, so what they report to it is shared.
struct Pumps {
  explicit Pumps(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;  // cancelled when the last pump ends
  int running = 0;
};

// The log store takes lines of up to kMaxContentBytes; one byte more may be the "\r" of a CR LF.
constexpr std::size_t kMaxLineBytes = logs::kMaxContentBytes + 1;

class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink)
      : sink_(sink),
        tags_(job_log_tags(sink.job_id, sink.attempt, sink.stream)),
        source_(logs::build_record_source(sink.context_name, sink.source,
                                          sink.job_id != 0 ? std::optional(sink.job_id) : std::nullopt)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
      append(bytes.substr(0, take));
      if (!nl) return;
      end_line(true);
      bytes.remove_prefix(take + 1);
    }
  }

  // The bytes after the last "\n" form the last line.
  void finish() {
    if (!line_.empty() || too_long_) end_line(false);
  }

 private:
  void append(std::string_view part) {
    if (too_long_) return;
    if (line_.size() + part.size() > kMaxLineBytes) {
      too_long_ = true;
      line_.clear();
      return;
    }
    line_.append(part);
  }

  void end_line(bool terminated) {
    if (terminated && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (too_long_ || line_.size() > logs::kMaxContentBytes)
      sink_.batcher->count_too_large();
    else
      push();
    line_.clear();
    too_long_ = false;
  }

  // Admission comes first: a job that floods its output mostly meets the rate limit, and such a
  // line should cost no copy.
  void push() {
    const bool valid = is_valid_utf8(line_);
    std::string content = valid ? std::string() : utf8_lossy(line_);
    if (!sink_.batcher->admit(source_, valid ? line_.size() : content.size())) return;
    logs::LogBatchEntry record;
    record.context_name = sink_.context_name;
    record.src = sink_.source;
    record.tags = tags_;
    record.content = valid ? line_ : std::move(content);
    record.epoch = static_cast<std::uint32_t>(now_ms() / 1000);
    record.job_id = sink_.job_id;
    record.error = sink_.stream == "stderr";
    sink_.batcher->push_admitted(source_, std::move(record));
  }

  const LineSink& sink_;
  const std::vector<std::string> tags_;
  const std::string source_;  // the store's source for every line of the job
  std::string line_;
  bool too_long_ = false;
};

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
  return command;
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

asio::awaitable<void> pump_output_lines(os::Fd pipe, LineSink sink) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
  in.non_blocking(true);
  LineSplitter splitter(sink);
  thread_local std::array<char, kReadBuffer> buffer;
  for (bool open = true; open;) {
    auto woke = co_await in.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (std::get<0>(woke)) break;
    // No suspension between a read and its feed: the buffer is the thread's, not the pump's.
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
      boost::system::error_code ec;
      const std::size_t n = in.read_some(asio::buffer(buffer), ec);
      splitter.feed(std::string_view(buffer.data(), n));
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        open = false;
        break;
      }
    }
  }
  splitter.finish();
}

asio::awaitable<void> run_process_job(std::shared_ptr<const Context> ctx, Job working, std::string script,
                                      env::Vars vars) {
  const db::Db& db = *ctx->db;
  auto line = program_line(working.spec.interpreter, script);
  if (!line) {
    fail_job(db, working, "spawn error: the interpreter starts no process");
    co_return;
  }
  auto spawned = os::spawn(build_command(std::move(*line), working, vars));
  if (!spawned) {
    fail_job(db, working, "spawn error: " + spawned.error().text());
    co_return;
  }
  os::Child child = std::move(*spawned);
  const std::uint32_t pid = child.pid();
  // The frame lives as long as the process: what only the start needed goes now.
  env::Vars().swap(vars);
  std::string().swap(script);

  Job running = working;
  running.phase = JobStatus::Running;
  running.started_at = now_ms();
  running.pid = pid;
  if (!co_await start_held(*ctx, child, working, running, kProcessStart)) co_return;
  working.started_at = running.started_at;
  working.pid = pid;
  log_started(working, pid);

  auto ex = co_await asio::this_coro::executor;
  auto pumps = std::make_shared<Pumps>(ex);
  const std::string source = job_log_source(working.context_name, working.action, working.id);
  os::Fd* pipes[2] = {&child.out, &child.err};
  const char* streams[2] = {"stdout", "stderr"};
  for (int i = 0; i < 2; ++i) {
    LineSink sink;
    sink.batcher = ctx->log_batcher;
    sink.context_name = working.context_name;
    sink.source = source;
    sink.job_id = working.id;
    sink.attempt = working.attempt;
    sink.stream = streams[i];
    ++pumps->running;
    auto ended = [pumps](std::exception_ptr) {
      if (--pumps->running == 0) pumps->wake.cancel();
    };
    // Detached from this coroutine's cancellation: an aborted executor leaves them running.
    asio::co_spawn(ex, pump_output_lines(std::move(*pipes[i]), std::move(sink)), std::move(ended));
  }

  auto outcome = co_await wait_exit(child);
  // The exit counts once every holder of the pipes (the child's descendants too) has closed them.
  while (pumps->running > 0) co_await pumps->wake.async_wait(kTuple);
  finish_process_job(db, working.id, working, outcome, now_ms());
}

}  // namespace zelk::executor
