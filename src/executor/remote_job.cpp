#include "executor/remote_job.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/outcome.hpp"
#include "json/node.hpp"
#include "logs/batcher.hpp"
#include "logs/record.hpp"

namespace zelk::executor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";
constexpr std::uint64_t kDefaultDeadlineMs = 120000;

logs::LogBatchEntry line_record(const Job& job, const std::string& source, std::string_view text,
                                std::string_view stream) {
  logs::LogBatchEntry record;
  record.context_name = job.context_name;
  record.src = source;
  record.tags = job_log_tags(job.id, job.attempt, stream);
  record.content = std::string(text);
  record.epoch = static_cast<std::uint32_t>(now_ms() / 1000);
  record.job_id = job.id;
  record.error = stream == "stderr";
  return record;
}

// Writes the verdict to the job log, then to the row while it is still the job that was loaded.
void finish(const Context& ctx, const Job& running, const Verdict& verdict, const RemoteKind& kind) {
  const db::Db& db = *ctx.db;
  const std::string source = job_log_source(running.context_name, running.action, running.id);
  for (auto line : split_lines(verdict.output))
    (void)db.logs.insert(line_record(running, source, line, "stdout"));
  if (!verdict.error.empty()) (void)db.logs.insert(line_record(running, source, verdict.error, "stderr"));
  // What the store's limits dropped of a long answer is said at its end.
  if (ctx.log_batcher) ctx.log_batcher->settle(line_record(running, source, {}, "stdout"));

  Job done = running;
  done.phase = verdict.succeeded ? JobStatus::Succeeded : JobStatus::Failed;
  done.finished_at = now_ms();
  done.exit_code = verdict.succeeded ? 0 : 1;
  if (!verdict.succeeded) done.error = verdict.error;
  done.pid.reset();
  // Settled meanwhile (normally cancelled): the row keeps that phase and no outcome is reported.
  if (save_if_unsettled(db, running, done) == GuardedSave::Settled) return;
  if (verdict.succeeded)
    log::info(kTarget, kind.succeeded, {{"job_id", running.id}});
  else
    log::warn(kTarget, kind.failed, {{"job_id", running.id}});
}

}  // namespace

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Verdict read_service_reply(
    const net::PostResult& outcome, std::uint64_t deadline_ms, const ReplyTexts& texts,
    const std::function<Verdict(const Json& reply, const std::string& body)>& read_result) {
  if (!outcome) {
    if (outcome.error().timed_out())
      return Verdict::failure(fmt::format("{}{}ms", texts.timed_out, deadline_ms));
    return Verdict::failure(fmt::format("{}{}", texts.transport, outcome.error().message));
  }
  const std::string& body = outcome->body;
  auto reply = json::parse_value(body);
  if (!reply) return Verdict::failure(fmt::format("{}{}", texts.invalid, reply.error().text()), body);
  if (const Json* error = member(*reply, "error")) {
    const Json* message = member(*error, "message");
    return Verdict::failure(message && message->is_string() ? message->get<std::string>()
                                                            : std::string(texts.unknown));
  }
  return read_result(*reply, body);
}

std::string sibling_socket_dir() {
  if (auto dir = env::get_utf8("ZELK_SOCKET_DIR")) return std::move(*dir);
  return env::get_utf8("HOME").value_or("/root") + "/zelk/var/sockets";
}

std::uint64_t exchange_deadline_ms(const Job& job) {
  return job.spec.timeout_ms != 0 ? job.spec.timeout_ms : kDefaultDeadlineMs;
}

asio::awaitable<void> run_remote_job(std::shared_ptr<const Context> ctx, Job job, std::string script,
                                     const RemoteKind& kind) {
  const db::Db& db = *ctx->db;
  Job running = job;
  running.phase = JobStatus::Running;
  running.started_at = now_ms();
  running.pid.reset();
  // A store error lets the request go: it starts no process.
  if (auto saved = save_running(db, job, running); saved && !*saved) {
    log::debug(kTarget, "job settled before its request; not sent", {{"job_id", job.id}});
    co_return;
  }
  log::info(kTarget, kind.started, {{"job_id", job.id}, {"action", job.action}});

  auto exchange = kind.prepare(running, script);
  if (!exchange) {
    finish(*ctx, running, Verdict::failure(std::move(exchange).error()), kind);
    co_return;
  }
  net::PostRequest request;
  request.socket_path = std::move(exchange->socket_path);
  request.path = std::move(exchange->path);
  request.body = std::move(exchange->body);
  request.deadline_ms = exchange->deadline_ms;
  auto outcome = co_await net::http_post_unix(std::move(request));
  finish(*ctx, running, kind.read(outcome, exchange->deadline_ms), kind);
}

}  // namespace zelk::executor
