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
// The store's error when it refused the save.
Result<void, db::DbError> fail_where(const db::Db& db, std::uint32_t job_id, std::string_view message,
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
  if (!saved) return unexpected(std::move(saved.error()));
  if (!failed) return {};
  logs::LogBatchEntry line;
  line.context_name = failed->context_name;
  line.src = job_log_source(failed->context_name, failed->action, job_id);
  line.tags = job_log_tags(job_id, failed->attempt, "stderr");
  line.content = std::string(message);
  line.epoch = static_cast<std::uint32_t>(now_s());
  line.job_id = job_id;
  line.error = true;
  (void)db.logs.insert(line);
  return {};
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

LoadedJob LoadedJob::of(const Job& job) {
  LoadedJob loaded;
  loaded.id = job.id;
  loaded.created_at = job.created_at;
  loaded.attempt = job.attempt;
  if (job.spec.retry_policy) loaded.max_attempts = job.spec.retry_policy->max_attempts;
  loaded.is_process = job.is_process;
  loaded.started_at = job.started_at;
  loaded.pid = job.pid;
  loaded.archived = job.archived;
  loaded.cpu_percent = job.cpu_percent;
  loaded.memory_bytes = job.memory_bytes;
  loaded.uptime_secs = job.uptime_secs;
  loaded.stats_samples = job.stats_samples;
  return loaded;
}

namespace {

bool unsettled(const Job& row, std::uint32_t id, std::uint64_t created_at) {
  return row.id == id && row.created_at == created_at && !is_terminal(row.phase);
}

// Lets `change` edit the row in one step while the row is still the unsettled job `loaded`.
template <typename Loaded>
GuardedSave update_if_unsettled(const db::Db& db, const Loaded& loaded,
                                const std::function<void(Job&)>& change, db::DbError* error = nullptr) {
  bool settled = false;
  auto saved = db.jobs.update(loaded.id, [&](Job& row) {
    settled = !still_unsettled(row, loaded);
    if (settled) return false;
    change(row);
    return true;
  });
  if (settled) return GuardedSave::Settled;
  if (!saved) {
    if (error) *error = saved.error();
    return GuardedSave::StoreError;
  }
  return saved->has_value() ? GuardedSave::Saved : GuardedSave::Gone;
}

}  // namespace

bool still_unsettled(const Job& row, const Job& loaded) {
  return unsettled(row, loaded.id, loaded.created_at);
}
bool still_unsettled(const Job& row, const LoadedJob& loaded) {
  return unsettled(row, loaded.id, loaded.created_at);
}

GuardedSave save_if_unsettled(const db::Db& db, const Job& loaded, const Job& next, db::DbError* error) {
  return update_if_unsettled(db, loaded, [&](Job& row) { row = next; }, error);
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
  (void)fail_where(db, job_id, message, [](const Job&) { return true; });
}

void fail_job(const db::Db& db, const Job& loaded, std::string_view message) {
  (void)fail_where(db, loaded.id, message,
                   [&](const Job& row) { return row.created_at == loaded.created_at; });
}

Result<void, db::DbError> finish_cancelled(const db::Db& db, const LoadedJob& working, std::uint64_t at) {
  db::DbError error;
  const auto cancel = [&](Job& row) {
    row.phase = JobStatus::Cancelled;
    row.finished_at = at;
    row.pid.reset();
  };
  if (update_if_unsettled(db, working, cancel, &error) == GuardedSave::StoreError)
    return unexpected(std::move(error));
  return {};
}

Result<void, db::DbError> finish_process_job(const db::Db& db, const LoadedJob& working,
                                             const Result<os::ExitStatus, std::string>& outcome,
                                             std::uint64_t now) {
  if (!outcome) {
    return fail_where(db, working.id, "wait error: " + outcome.error(),
                      [&](const Job& row) { return still_unsettled(row, working); });
  }
  return finish_job_exit(db, working, exit_code(*outcome), now, kProcessExit);
}

Result<void, db::DbError> finish_job_exit(const db::Db& db, const LoadedJob& working, std::int32_t code,
                                          std::uint64_t now, const ExitRules& rules) {
  const std::uint32_t job_id = working.id;
  std::optional<os::sysmon::ProcStats> sample;
  if (working.pid) sample = os::sysmon::cached_stats(*working.pid);
  const bool clean = code == 0;
  enum class Event { Retry, Failed, Unexpected, Succeeded } event;
  if (!clean) {
    const bool retries =
        rules.retries && working.max_attempts && !db.is_draining() && working.attempt < *working.max_attempts;
    event = retries ? Event::Retry : Event::Failed;
  } else {
    event = working.is_process ? Event::Unexpected : Event::Succeeded;
  }
  // The loaded record with the outcome: what the row holds besides the loaded fields was written
  // by this job or is as it was loaded.
  auto outcome = [&](Job& row) {
    row.started_at = working.started_at;
    row.archived = working.archived;
    row.cpu_percent = sample ? std::optional(sample->cpu_percent) : working.cpu_percent;
    row.memory_bytes = sample ? std::optional(sample->memory_bytes) : working.memory_bytes;
    row.uptime_secs = sample ? std::optional(sample->uptime_secs) : working.uptime_secs;
    row.stats_samples = working.stats_samples;
    row.exit_code = code;
    row.finished_at = now;
    row.pid.reset();
    row.attempt = working.attempt;
    switch (event) {
      case Event::Retry:
        row.phase = JobStatus::Retrying;
        row.attempt = working.attempt + 1;
        break;
      case Event::Failed:
        row.phase = JobStatus::Failed;
        row.error = fmt::format("exited with code {}", code);
        break;
      case Event::Unexpected:
        row.phase = JobStatus::Failed;
        row.error = "process exited unexpectedly (exit 0)";
        break;
      case Event::Succeeded: row.phase = JobStatus::Succeeded; break;
    }
  };

  db::DbError error;
  const GuardedSave saved = update_if_unsettled(db, working, outcome, &error);
  if (saved == GuardedSave::Settled) return {};
  // An outcome the store refused is not reported as reached: the caller keeps it to save again.
  if (saved == GuardedSave::StoreError) return unexpected(std::move(error));
  // A row deleted meanwhile has nothing to save, but its outcome is still reported.
  switch (event) {
    case Event::Retry:
      log::info(kTarget, rules.retry_event,
                {{"job_id", job_id}, {"exit_code", code}, {"attempt", working.attempt + 1}});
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
  return {};
}

}  // namespace zelk::executor
