#include "supervisor/supervisor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/executor.hpp"
#include "os/signals.hpp"
#include "supervisor/gate.hpp"
#include "supervisor/health.hpp"
#include "supervisor/service_refresh.hpp"
#include "supervisor/startup.hpp"

namespace zelk::supervisor {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor";
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kDefaultRetentionMs = 7 * kDayMs;

JobBody executor_body(std::shared_ptr<db::Db> db, std::shared_ptr<logs::LogBatcher> log_batcher,
                      asio::thread_pool& blocking, executor::Settings settings,
                      std::shared_ptr<executor::PtySessions> pty_sessions) {
  auto ctx = std::make_shared<const executor::Context>(
      executor::Context{std::move(db), std::move(log_batcher), blocking, settings, std::move(pty_sessions)});
  return [ctx](std::uint32_t job_id) { return executor::execute_job(ctx, job_id); };
}

// The optional process id as the liveness event has always shown it: "Some(4242)" or "None".
std::string pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

}  // namespace

std::uint64_t archive_retention_ms() {
  const auto text = env::get("ZELK_PROC_ARCHIVE_RETENTION_DAYS");
  if (!text) return kDefaultRetentionMs;
  const auto days = parse_unsigned<std::uint64_t>(*text);
  if (!days || *days == 0) return kDefaultRetentionMs;
  if (*days > std::numeric_limits<std::uint64_t>::max() / kDayMs)
    return std::numeric_limits<std::uint64_t>::max();
  return *days * kDayMs;
}

Supervisor::Supervisor(std::shared_ptr<db::Db> db, std::shared_ptr<logs::LogBatcher> log_batcher,
                       net::Runtime& runtime, Settings settings)
    : Supervisor(db, log_batcher, runtime, JobBody{}, settings) {
  body_ = executor_body(db_, log_batcher_, blocking_, settings_.executor, pty_sessions_);
}

Supervisor::Supervisor(std::shared_ptr<db::Db> db, std::shared_ptr<logs::LogBatcher> log_batcher,
                       net::Runtime& runtime, JobBody body, Settings settings)
    : db_(std::move(db)),
      log_batcher_(std::move(log_batcher)),
      jobs_(runtime.jobs.get_executor()),
      blocking_(runtime.blocking),
      body_(std::move(body)),
      settings_(settings) {}

asio::awaitable<void> Supervisor::run(std::shared_ptr<Supervisor> self) {
  using Clock = std::chrono::steady_clock;
  log::info(kTarget, "supervisor started");
  self->recover_running_jobs();
  self->autostart_services();
  self->restart_process_jobs();

  const Settings& s = self->settings_;
  asio::steady_timer timer(self->jobs_);
  auto next_tick = Clock::now();
  auto last_purge = next_tick;
  for (;;) {
    // The expiry moves by whole periods, so ticks missed by a slow one follow at once.
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    next_tick += s.tick;
    if (self->end_loop_.load(std::memory_order_relaxed)) {
      log::info(kTarget, "supervisor shutting down");
      co_return;
    }
    self->reap();
    self->check_liveness();
    if (self->starting_jobs()) self->dispatch();
    self->update_runs();
    self->refresh_.tick(*self->db_, self->blocking_, self->jobs_, Clock::now());
    if (Clock::now() - last_purge > s.purge) {
      auto* sup = self.get();
      co_await net::run_blocking(self->blocking_, [sup] { sup->purge_archives(); });
      last_purge = Clock::now();
    }
  }
}

void Supervisor::recover_running_jobs() { supervisor::recover_running_jobs(*db_); }
void Supervisor::autostart_services() { supervisor::autostart_services(*db_); }
void Supervisor::restart_process_jobs() { supervisor::restart_process_jobs(*db_); }
void Supervisor::update_runs() { run_status_.tick(*db_); }

void Supervisor::start_health_probe(std::uint32_t job_id) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  probes_.insert_or_assign(job_id, signal);
  auto self = shared_from_this();
  asio::co_spawn(jobs_, health::run_health_probe(db_, job_id, blocking_, settings_.health),
                 asio::bind_cancellation_slot(signal->slot(), [self, job_id, signal](std::exception_ptr) {
                   auto it = self->probes_.find(job_id);
                   if (it != self->probes_.end() && it->second == signal) self->probes_.erase(it);
                 }));
}

void Supervisor::stop_health_probe(std::uint32_t job_id) {
  auto it = probes_.find(job_id);
  if (it == probes_.end()) return;
  auto signal = std::move(it->second);
  probes_.erase(it);
  signal->emit(asio::cancellation_type::terminal);
}

void Supervisor::reap() {
  // Only a task that ended since the last look can have left a handle behind.
  if (ended_tasks_ == reaped_at_) return;
  reaped_at_ = ended_tasks_;
  if (std::erase_if(task_handles_, [](const auto& entry) { return entry.second.done(); }) != 0)
    ++tasks_changed_;
}

void Supervisor::check_liveness() {
  // The running rows change only with the store: while its stamp stands, the last listing holds.
  auto stamp = db_->change_stamp();
  if (!stamp || !running_stamp_ || *running_stamp_ != *stamp) {
    auto listed = db_->jobs.running_jobs();
    if (!listed) {
      log::error(kTarget, "failed to query running jobs for liveness check",
                 {{"error", listed.error().text()}});
      running_stamp_.reset();
      return;
    }
    running_ = std::move(*listed);
    running_stamp_ = stamp ? std::optional(*stamp) : std::nullopt;
    unowned_at_.reset();
  }
  // The running jobs that no task owns change only with the listing or the table of tasks; the
  // check then looks at those alone, mostly none, instead of at every running job.
  if (unowned_at_ != tasks_changed_) {
    unowned_.clear();
    for (const auto& job : running_)
      if (!task_handles_.contains(job.id)) unowned_.push_back(job);
    unowned_at_ = tasks_changed_;
  }
  for (const auto& job : unowned_) {
    if (job.pid && os::owned_alive(*job.pid)) continue;
    std::optional<std::uint32_t> pid;
    bool failed = false;
    // Decided on the row as it is now: a job that left running meanwhile is left alone.
    (void)db_->jobs.update(job.id, [&](Job& row) {
      if (row.phase != JobStatus::Running) return false;
      pid = row.pid;
      row.phase = JobStatus::Failed;
      row.error = "process no longer running";
      row.pid.reset();
      row.finished_at = now_ms();
      failed = true;
      return true;
    });
    if (failed) {
      log::warn(kTarget, "process job is marked Running but OS process is gone, marking failed",
                {{"job_id", job.id}, {"pid", pid_text(pid)}});
    }
  }
}

void Supervisor::dispatch() {
  // The queue changes only with the store or the table of tasks; a pass that left nothing undone
  // holds while both stand, so an idle daemon reads nothing here.
  const auto stamp = db_->change_stamp();
  const auto now = std::chrono::steady_clock::now();
  const bool sweep = !holds_.empty() && now - last_hold_sweep_ >= settings_.hold_sweep;
  const bool store_moved = !stamp || !dispatched_stamp_ || *dispatched_stamp_ != *stamp;
  if (!sweep && !store_moved && runs_to_recheck_.empty() && dispatched_tasks_ == tasks_changed_) return;
  if (sweep) last_hold_sweep_ = now;
  bool complete = recheck_holds(sweep, store_moved);
  complete = dispatch_phase(JobStatus::Pending) && complete;
  complete = dispatch_phase(JobStatus::Retrying) && complete;
  dispatched_stamp_ = complete && stamp ? std::optional(*stamp) : std::nullopt;
  dispatched_tasks_ = tasks_changed_;
}

bool Supervisor::recheck_holds(bool all, bool store_moved) {
  // A hold whose blocker runs in a task ends no sooner than that task, which names its run when it
  // ends; any other blocker changes only with the store.
  if (store_moved && !all) {
    for (const auto& [id, hold] : holds_)
      if (!hold.blocker || !task_handles_.contains(*hold.blocker)) runs_to_recheck_.insert(hold.run_id);
  }
  if (!all && runs_to_recheck_.empty()) return true;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_run;
  for (const auto& [id, hold] : holds_)
    if (all || runs_to_recheck_.contains(hold.run_id)) by_run[hold.run_id].push_back(id);
  runs_to_recheck_.clear();
  bool complete = true;
  for (const auto& [run_id, ids] : by_run) {
    auto members = db_->jobs.run_members(run_id);
    if (!members) {
      log::error(kTarget, "failed to load sibling jobs for dependency check",
                 {{"job_id", ids.front()}, {"run_id", run_id}, {"error", members.error().text()}});
      runs_to_recheck_.insert(run_id);
      complete = false;
      continue;
    }
    const RunJobs run(std::move(*members));
    for (const std::uint32_t id : ids) {
      Hold& hold = holds_.at(id);
      const RunMember* self = run.find(id);
      // A job that left its phase, or whose wait is over, goes back to the queue, where it is read
      // and gated afresh in its turn.
      const bool same = self && self->phase == hold.phase && self->created_at == hold.created_at;
      GateDecision gate;
      if (same) gate = dependency_gate(hold.depends_on, run);
      if (same && gate.verdict == GateVerdict::Wait) {
        hold.blocker = gate.blocker;
      } else {
        holds_.erase(id);
      }
    }
  }
  return complete;
}

bool Supervisor::dispatch_phase(JobStatus phase) {
  // Pages oldest first until the quota of jobs started or cancelled is used up: jobs held back by a
  // dependency are left out of the pages, and jobs that already have a task cost nothing, so they
  // cannot starve later ones. Each page goes on after the last job of the one before.
  std::uint32_t handled = 0;
  std::optional<std::uint32_t> after;
  bool complete = true;
  // The jobs of a run, loaded once per step; a cancellation here is written into the copy.
  std::unordered_map<std::uint32_t, RunJobs> runs;
  for (;;) {
    std::vector<std::uint32_t> held;
    held.reserve(holds_.size());
    for (const auto& entry : holds_) held.push_back(entry.first);
    auto page = db_->jobs.queued(phase, settings_.dispatch_per_phase, after, held);
    if (!page) {
      log::error(kTarget, "failed to poll pending jobs", {{"error", page.error().text()}});
      return false;
    }
    for (const db::QueuedJob& queued : page->jobs) {
      switch (dispatch_one(queued, phase, runs)) {
        case Dispatched::Left: break;
        case Dispatched::Refused: complete = false; break;
        case Dispatched::Handled:
          if (++handled == settings_.dispatch_per_phase) return false;
          break;
      }
    }
    if (!page->next) return complete;
    after = page->next;
  }
}

Supervisor::Dispatched Supervisor::dispatch_one(const db::QueuedJob& listed, JobStatus phase,
                                                std::unordered_map<std::uint32_t, RunJobs>& runs) {
  if (task_handles_.contains(listed.id)) return Dispatched::Left;
  if (!listed.run_id) {
    start_job(listed.id, listed.is_process, std::nullopt);
    return Dispatched::Handled;
  }
  auto job = db_->jobs.get(listed.id);
  if (!job || !*job || (*job)->spec.depends_on.empty()) {
    // The executor meets a row that cannot be read when it loads it.
    start_job(listed.id, listed.is_process, listed.run_id);
    return Dispatched::Handled;
  }
  auto run = runs.find(*listed.run_id);
  if (run == runs.end()) {
    auto loaded = db_->jobs.run_members(*listed.run_id);
    if (!loaded) {
      log::error(kTarget, "failed to load sibling jobs for dependency check",
                 {{"job_id", listed.id}, {"run_id", *listed.run_id}, {"error", loaded.error().text()}});
      return Dispatched::Refused;
    }
    run = runs.emplace(*listed.run_id, RunJobs(std::move(*loaded))).first;
  }
  const GateDecision gate = dependency_gate((*job)->spec.depends_on, run->second);
  if (gate.verdict == GateVerdict::Wait) {
    holds_.insert_or_assign(listed.id, Hold{*listed.run_id, (*job)->created_at, phase,
                                            std::move((*job)->spec.depends_on), gate.blocker});
    return Dispatched::Left;
  }
  if (gate.verdict == GateVerdict::Dispatch) {
    start_job(listed.id, listed.is_process, listed.run_id);
    return Dispatched::Handled;
  }
  Job cancelled = std::move(**job);
  cancelled.phase = JobStatus::Cancelled;
  cancelled.error = gate.error;
  cancelled.finished_at = now_ms();
  if (auto saved = db_->jobs.save(cancelled); !saved) {
    log::error(kTarget, "failed to cancel job with failed dependency",
               {{"job_id", listed.id}, {"error", saved.error().text()}});
    return Dispatched::Refused;
  }
  log::warn(kTarget, "cancelled job due to failed dependency", {{"job_id", listed.id}, {"dep", gate.dep}});
  if (RunMember* self = run->second.find(listed.id)) self->phase = JobStatus::Cancelled;
  runs_to_recheck_.insert(*listed.run_id);
  return Dispatched::Handled;
}

void Supervisor::start_job(std::uint32_t job_id, bool is_process, std::optional<std::uint32_t> run_id) {
  if (is_process) start_health_probe(job_id);
  // In the table before the task can run, so that the task always finds its own entry. A handle
  // stored under the same id is dropped; its task goes on, detached.
  TaskHandle handle;
  auto state = handle.state_;
  task_handles_.insert_or_assign(job_id, std::move(handle));
  ++tasks_changed_;
  auto self = shared_from_this();
  asio::co_spawn(jobs_, job_task(self, job_id, run_id, state),
                 asio::bind_cancellation_slot(state->signal.slot(), [self, state](std::exception_ptr) {
                   state->done = true;
                   ++self->ended_tasks_;
                 }));
}

asio::awaitable<void> Supervisor::job_task(std::shared_ptr<Supervisor> self, std::uint32_t job_id,
                                           std::optional<std::uint32_t> run_id,
                                           std::shared_ptr<TaskHandle::State> state) {
  try {
    // The task begins only after the pass that started it: a task that ended inside the pass
    // would have its end taken for the pass's own start, and its job, still queued, wait for a
    // change that may never come. A stop or a wipe that began meanwhile has not seen the job
    // among the running ones, so it is left queued.
    co_await asio::post(self->jobs_, asio::use_awaitable);
    if (self->starting_jobs()) co_await self->body_(job_id);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      log::error(kTarget, "executor task failed", {{"job_id", job_id}, {"error", e.what()}});
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "executor task failed", {{"job_id", job_id}, {"error", e.what()}});
  }
  self->stop_health_probe(job_id);
  self->forget_task(job_id, state);
  // Whatever in its run waits for this job may go on now.
  if (run_id) self->runs_to_recheck_.insert(*run_id);
}

void Supervisor::forget_task(std::uint32_t job_id, const std::shared_ptr<TaskHandle::State>& state) {
  auto it = task_handles_.find(job_id);
  if (it != task_handles_.end() && it->second.state_ == state) {
    task_handles_.erase(it);
    ++tasks_changed_;
  }
}

void Supervisor::abort_task_handles() {
  auto handles = std::exchange(task_handles_, {});
  ++tasks_changed_;
  for (const auto& [job_id, handle] : handles) {
    log::info("zelk_proc_server::supervisor::shutdown", "graceful shutdown: aborting task handle",
              {{"job_id", job_id}});
    handle.abort();
  }
}

void Supervisor::purge_archives() {
  const std::uint64_t retention = archive_retention_ms();
  if (auto ids = db_->jobs.purge_archived(retention); !ids) {
    log::info(kTarget, "purge_archived(jobs) failed", {{"error", ids.error().text()}});
  } else if (!ids->empty()) {
    if (auto files = db_->logs.delete_for_jobs(*ids)) {
      log::info(kTarget, "purged archived jobs and their logs",
                {{"jobs", ids->size()}, {"log_files", *files}});
    } else {
      log::info(kTarget, "purged archived jobs but log cleanup partially failed",
                {{"jobs", ids->size()}, {"error", files.error().text()}});
    }
  }
  if (auto runs = db_->runs.purge_archived(retention); runs && *runs > 0) {
    log::info(kTarget, "purged archived runs", {{"deleted", *runs}});
  }
}

}  // namespace zelk::supervisor
