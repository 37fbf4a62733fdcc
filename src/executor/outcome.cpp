#include "executor/outcome.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "logs/record.hpp"
#include "os/sysmon.hpp"

namespace zelk::executor {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";

// Fails the row when `applies` accepts it, in one step; writes the log line for the row it failed.
void fail_where(const db::Db& db, std::uint32_t job_id, std::string_view message,
                const std::function<bool(const Job&)>& applies) {
  std::optional<Job> failed;
  auto saved = db.jobs.update(job_id, [&](Job& row) {
    if (!applies(row)) return false;
    row.phase = JobStatus::Failed;
    row.error = std::string(message);
    row.finished_at = now_ms();
    row.pid.reset();
    failed = row;
    return true;
  });
  if (!saved || !failed) return;
  logs::LogBatchEntry line;
  line.context_name = failed->context_name;
  line.src = job_log_source(failed->context_name, failed->action, job_id);
  line.tags = job_log_tags(job_id, failed->attempt, "stderr");
  line.content = std::string(message);
  line.epoch = static_cast<std::uint32_t>(now_s());
  line.job_id = job_id;
  line.error = true;
  (void)db.logs.insert(line);
}

}  // namespace

std::string job_log_source(std::string_view context_name, std::string_view action, std::uint32_t job_id) {
  std::string source;
  for (auto part : {logs::sanitize_source_part(context_name), logs::sanitize_source_part(action)}) {
    if (part.empty()) continue;
    source += part;
    source += '.';
  }
  source += std::to_string(job_id);
  return source;
}

std::vector<std::string> job_log_tags(std::uint32_t job_id, std::uint32_t attempt, std::string_view stream) {
  std::vector<std::string> tags{fmt::format("job:{}", job_id)};
  if (attempt > 1) tags.push_back(fmt::format("attempt:{}", attempt));
  tags.push_back(fmt::format("stream:{}", stream));
  return tags;
}

std::int32_t exit_code(const os::ExitStatus& status) { return status.signaled ? -1 : status.code; }

bool still_unsettled(const Job& row, const Job& loaded) {
  return row.id == loaded.id && row.created_at == loaded.created_at && !is_terminal(row.phase);
}

GuardedSave save_if_unsettled(const db::Db& db, const Job& loaded, const Job& next, db::DbError* error) {
  bool settled = false;
  auto saved = db.jobs.update(loaded.id, [&](Job& row) {
    settled = !still_unsettled(row, loaded);
    if (settled) return false;
    row = next;
    return true;
  });
  if (settled) return GuardedSave::Settled;
  if (!saved) {
    if (error) *error = saved.error();
    return GuardedSave::StoreError;
  }
  return saved->has_value() ? GuardedSave::Saved : GuardedSave::Gone;
}

Result<bool, db::DbError> save_running(const db::Db& db, const Job& working, const Job& running) {
  db::DbError error;
  switch (save_if_unsettled(db, working, running, &error)) {
    case GuardedSave::Saved: return true;
    case GuardedSave::StoreError: return unexpected(std::move(error));
    case GuardedSave::Settled:
    case GuardedSave::Gone: break;
  }
  return false;
}

void fail_job(const db::Db& db, std::uint32_t job_id, std::string_view message) {
  fail_where(db, job_id, message, [](const Job&) { return true; });
}

void fail_job(const db::Db& db, const Job& loaded, std::string_view message) {
  fail_where(db, loaded.id, message, [&](const Job& row) { return row.created_at == loaded.created_at; });
}

void finish_process_job(const db::Db& db, std::uint32_t job_id, const Job& working,
                        const Result<os::ExitStatus, std::string>& outcome, std::uint64_t now) {
  if (!outcome) {
    fail_where(db, job_id, "wait error: " + outcome.error(),
               [&](const Job& row) { return still_unsettled(row, working); });
    return;
  }
  finish_job_exit(db, job_id, working, exit_code(*outcome), now, kProcessExit);
}

void finish_job_exit(const db::Db& db, std::uint32_t job_id, const Job& working, std::int32_t code,
                     std::uint64_t now, const ExitRules& rules) {
  Job next = working;
  if (working.pid) {
    if (auto sample = os::sysmon::cached_stats(*working.pid)) {
      next.cpu_percent = sample->cpu_percent;
      next.memory_bytes = sample->memory_bytes;
      next.uptime_secs = sample->uptime_secs;
    }
  }
  const bool clean = code == 0;
  next.exit_code = code;
  next.finished_at = now;
  next.pid.reset();
  enum class Event { Retry, Failed, Unexpected, Succeeded } event;
  if (!clean) {
    const auto& retry = working.spec.retry_policy;
    if (rules.retries && retry && !db.is_draining() && working.attempt < retry->max_attempts) {
      event = Event::Retry;
      next.phase = JobStatus::Retrying;
      next.attempt = working.attempt + 1;
    } else {
      event = Event::Failed;
      next.phase = JobStatus::Failed;
      next.error = fmt::format("exited with code {}", code);
    }
  } else if (working.is_process) {
    event = Event::Unexpected;
    next.phase = JobStatus::Failed;
    next.error = "process exited unexpectedly (exit 0)";
  } else {
    event = Event::Succeeded;
    next.phase = JobStatus::Succeeded;
  }

  const GuardedSave saved = save_if_unsettled(db, working, next);
  if (saved == GuardedSave::Settled) return;
  // An outcome the store refused is not reported as reached: the job stays running without a
  // process, and the liveness check fails it once the store takes writes again.
  if (saved == GuardedSave::StoreError) {
    log::error(kTarget, "failed to save job outcome", {{"job_id", job_id}});
    return;
  }
  // A row deleted meanwhile has nothing to save, but its outcome is still reported.
  switch (event) {
    case Event::Retry:
      log::info(kTarget, rules.retry_event,
                {{"job_id", job_id}, {"exit_code", code}, {"attempt", next.attempt}});
      break;
    case Event::Failed:
      log::warn(kTarget, rules.failed_event, {{"job_id", job_id}, {"exit_code", code}});
      break;
    case Event::Unexpected:
      log::warn(kTarget, rules.unexpected_event, {{"job_id", job_id}, {"exit_code", code}});
      break;
    case Event::Succeeded:
      log::info(kTarget, rules.succeeded_event, {{"job_id", job_id}, {"exit_code", code}});
      break;
  }
}

}  // namespace zelk::executor
