#include "executor/pty_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/command.hpp"
#include "executor/outcome.hpp"
#include "executor/process_job.hpp"
#include "executor/stop.hpp"
#include "executor/wait.hpp"
#include "os/proc.hpp"
#include "os/pty.hpp"
#include "os/spawn.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";
constexpr StartTexts kPtyStart{"PTY spawn error: ",
                               "PTY job was cancelled during spawn; killed newly-spawned child"};
constexpr std::size_t kReadBuffer = 4096;
constexpr char kEsc = 0x1B;

bool is_digit(char b) { return b >= '0' && b <= '9'; }

// ESC "[", one or more digits, exactly one ";", one or more digits.
bool is_report(std::string_view pending) {
  const auto params = pending.substr(2);
  const auto semi = params.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi + 1 == params.size()) return false;
  return params.find(';', semi + 1) == std::string_view::npos;
}

os::Command build_command(ProgramLine line, const Job& job, const env::Vars& vars) {
  env::Vars base = env::all();
  const bool sets_term =
      std::any_of(vars.begin(), vars.end(), [](const auto& v) { return v.first == "TERM"; });
  if (!sets_term) base = os::overlay_env(std::move(base), {{"TERM", "xterm-256color"}});
  os::Command command;
  command.program = std::move(line.program);
  command.args = std::move(line.args);
  command.env = os::overlay_env(std::move(base), vars);
  command.dir = job.spec.dir.value_or("");
  command.held = true;
  command.leave_margin = true;
  command.start_umask = true;
  return command;
}

// Reads the terminal until every holder of its subordinate side has closed it. Detached from the
// executor: output written just before the exit still reaches the clients and the log.
asio::awaitable<void> pty_read_loop(os::Fd reader, std::shared_ptr<PtySession> session, PtyLineSink sink) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, reader.release());
  CursorReportFilter filter;
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    auto read = co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const auto ec = std::get<0>(read);
    if (ec == asio::error::interrupted) continue;
    if (ec || std::get<1>(read) == 0) break;  // EIO once the subordinate side is closed
    const std::string chunk = filter.strip(std::string_view(buffer.data(), std::get<1>(read)));
    if (chunk.empty()) continue;
    session->publish(chunk);
    sink.feed(chunk);
  }
  sink.finish();
}

}  // namespace

void CursorReportFilter::flush(std::string& out, char b) {
  out += pending_;
  out += b;
  pending_.clear();
  state_ = 0;
}

std::string CursorReportFilter::strip(std::string_view chunk) {
  if (state_ == 0 && std::memchr(chunk.data(), kEsc, chunk.size()) == nullptr) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size() + pending_.size());
  for (const char b : chunk) {
    switch (state_) {
      case 0:
        if (b == kEsc) {
          pending_.assign(1, kEsc);
          state_ = 1;
        } else {
          out += b;
        }
        break;
      case 1:
        if (b == '[') {
          pending_ += b;
          state_ = 2;
        } else {
          flush(out, b);
        }
        break;
      default:
        if (is_digit(b) || b == ';') {
          if (pending_.size() == kMaxPending) {
            flush(out, b);
          } else {
            pending_ += b;
          }
        } else if (b == 'R' && is_report(pending_)) {
          pending_.clear();
          state_ = 0;
        } else {
          flush(out, b);
        }
        break;
    }
  }
  return out;
}

PtyLineSink::PtyLineSink(std::shared_ptr<logs::LogBatcher> batcher, const Job& job)
    : batcher_(std::move(batcher)),
      context_name_(job.context_name),
      source_(job_log_source(job.context_name, job.action, job.id)),
      job_id_(job.id),
      tags_(job_log_tags(job.id, job.attempt, "stdout")) {}

void PtyLineSink::feed(std::string_view chunk) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(chunk);
    chunk = joined;
  }
  const std::size_t complete = utf8_complete_prefix(chunk);
  carry_.assign(chunk.substr(complete));
  std::string_view text = chunk.substr(0, complete);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      push(text);  // a final "\r" stays
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    push(line);
    text.remove_prefix(nl + 1);
  }
}

logs::LogBatchEntry PtyLineSink::record() const {
  logs::LogBatchEntry record;
  record.context_name = context_name_;
  record.src = source_;
  record.tags = tags_;
  record.epoch = static_cast<std::uint32_t>(now_ms() / 1000);
  record.job_id = job_id_;
  return record;
}

void PtyLineSink::push(std::string_view line) {
  if (line.empty()) return;
  auto entry = record();
  entry.content = utf8_lossy(line);
  batcher_->push(std::move(entry));
}

void PtyLineSink::finish() { batcher_->settle(record()); }

asio::awaitable<void> run_pty_job(std::shared_ptr<const Context> ctx, Job working, std::string script,
                                  env::Vars vars) {
  const db::Db& db = *ctx->db;
  auto line = program_line(working.spec.interpreter, script);
  if (!line) {
    fail_job(db, working, "PTY spawn error: the interpreter starts no process");
    co_return;
  }
  const os::PtySize size;
  auto opened = os::open_pty(size);
  if (!opened) {
    fail_job(db, working, "PTY create error: " + os_error(opened.error()));
    co_return;
  }
  os::Pty pty = std::move(*opened);
  auto cgroup = job_cgroup_entry(working.id);
  if (!cgroup) {
    fail_job(db, working, "PTY spawn error: " + cgroup.error());
    co_return;
  }
  os::Command command = build_command(std::move(*line), working, vars);
  command.cgroup = cgroup->get();
  auto spawned = os::spawn_on_pty(std::move(command), pty);
  cgroup->reset();
  if (!spawned) {
    fail_job(db, working, "PTY spawn error: " + spawned.error().text());
    co_return;
  }
  os::Child child = std::move(*spawned);
  const std::uint32_t pid = child.pid();
  os::Fd reader = pty.master.duplicate();
  if (!reader) {
    fail_job(db, working, "PTY clone reader error: " + os_error(errno));
    co_return;
  }
  auto session = std::make_shared<PtySession>(std::move(pty.master));

  // A job settled while it started (normally cancelled) is never published, and its held child
  // ends unstarted: the cancel found no process to stop. The check before publishing keeps such a
  // job out of the table; the save after it, in one step with its own check, closes the gap.
  auto current = db.jobs.get(working.id);
  if (current && *current && !still_unsettled(**current, working)) {
    co_await end_unstarted(child, working, kPtyStart.cancelled);
    co_return;
  }
  ctx->pty_sessions->insert(working.id, session);
  Job running = working;
  running.phase = JobStatus::Running;
  running.started_at = now_ms();
  running.pid = pid;
  // Read before the gate opens, while the held child cannot have exited: the process is the job's.
  running.proc_start = os::proc::identity(pid);
  if (!co_await start_held(*ctx, child, working, running, kPtyStart)) {
    ctx->pty_sessions->remove(working.id, session.get());
    co_return;
  }
  working.started_at = running.started_at;
  working.pid = pid;
  log::info(kTarget, "PTY job process started",
            {{"job_id", working.id}, {"pid", pid}, {"action", working.action}});

  // Detached from this coroutine's cancellation: an aborted executor leaves it running.
  asio::co_spawn(co_await asio::this_coro::executor,
                 pty_read_loop(std::move(reader), session, PtyLineSink(ctx->log_batcher, working)),
                 asio::detached);

  // Reaped after the save, so that its pid is never another process's while the row names it.
  auto outcome = co_await wait_exit(child, Reap::Later);
  ctx->pty_sessions->remove(working.id, session.get());
  // A signal ends a terminal job with 1, as a shell reports it; a failed wait with -1.
  const std::int32_t code = !outcome ? -1 : outcome->signaled ? 1 : outcome->code;
  const LoadedJob loaded = LoadedJob::of(working);
  const std::uint64_t now = now_ms();
  co_await keep_outcome(*ctx, loaded, [&] { return finish_job_exit(db, loaded, code, now, kTerminalExit); });
  co_await end_leftovers(db, working.id, pid, working.service_id.has_value(), working.spec.stop_signal,
                         working.spec.stop_timeout_ms);
  (void)child.try_wait();
  // The subordinate side closes with `pty` here, after the save: the reader then ends once the
  // job's descendants have closed it too.
}

}  // namespace zelk::executor
