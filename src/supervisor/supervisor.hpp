// The supervisor: one loop on the jobs thread that turns job rows into running work and keeps the
// rows truthful afterwards. The database is its queue: nothing signals the loop, which looks at
// the store on every tick and reads again only what may have changed. It owns the table of
// executor tasks, which only the jobs loop touches.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/db.hpp"
#include "executor/pty_session.hpp"
#include "logs/batcher.hpp"
#include "net/runtime.hpp"
#include "records/job.hpp"
#include "supervisor/gate.hpp"
#include "supervisor/run_status.hpp"
#include "supervisor/service_refresh.hpp"
#include "supervisor/service_state.hpp"
#include "supervisor/settings.hpp"
#include "supervisor/waves.hpp"

namespace zelk::supervisor {

namespace asio = boost::asio;

// Runs one job from its row to its outcome.
using JobBody = std::function<asio::awaitable<void>(std::uint32_t job_id)>;

// One executor task as the table keeps it. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() : state_(std::make_shared<State>()) {}

  // Asks the task to stop at the wait it is in; what it was waiting for is left as it is.
  void abort() const { state_->signal.emit(asio::cancellation_type::terminal); }
  bool done() const { return state_->done; }

 private:
  friend class Supervisor;
  struct State {
    asio::cancellation_signal signal;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Dispatched jobs run in the executor.
  Supervisor(std::shared_ptr<db::Db> db, std::shared_ptr<logs::LogBatcher> log_batcher, net::Runtime& runtime,
             Settings settings = {});
  // Dispatched jobs run in `body`.
  Supervisor(std::shared_ptr<db::Db> db, std::shared_ptr<logs::LogBatcher> log_batcher, net::Runtime& runtime,
             JobBody body, Settings settings = {});

  // The loop: start-up, then one tick per period until `end_loop`. Spawn it on `runtime.jobs`.
  static asio::awaitable<void> run(std::shared_ptr<Supervisor> self);

  // From the start of a shutdown on, no job is started and none is scheduled. Any thread.
  void stop_dispatch() { stopping_.store(true, std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The loop ends at its next tick. Any thread.
  void end_loop() { end_loop_.store(true, std::memory_order_relaxed); }

  const std::shared_ptr<db::Db>& db() const { return db_; }
  // The live terminal jobs, which the executor's terminal jobs publish; the HTTP front reads them.
  const std::shared_ptr<executor::PtySessions>& pty_sessions() const { return pty_sessions_; }
  const Settings& settings() const { return settings_; }
  // Readiness and health of the services, as the last refresh left them; shared with the service
  // status methods.
  const std::shared_ptr<ServiceStates>& service_states() const { return service_states_; }
  asio::io_context::executor_type executor() const { return jobs_; }
  asio::thread_pool& blocking() const { return blocking_; }

  // The steps of a tick, in the order the loop runs them; jobs loop only.
  // Drops the handles of tasks that have ended.
  void reap();
  // Fails jobs marked running that no task owns (a job re-attached at start-up, say) whose process
  // is gone or no longer provably the daemon's own (os::owned_alive): a live process at a number
  // that the daemon neither holds nor has as a child may be anyone's.
  void check_liveness();
  // Starts pending, then retrying jobs whose dependencies in their run are met, oldest first.
  void dispatch();
  // Deletes archived jobs, their logs and archived runs past the retention. Blocks on the disk.
  void purge_archives();

  // Takes every task handle out of the table and aborts its task; jobs loop only.
  void abort_task_handles();
  // The table of executor tasks; jobs loop only.
  const std::unordered_map<std::uint32_t, TaskHandle>& task_handles() const { return task_handles_; }
  // The jobs that a graceful stop listed: it settles them before it signals them, so a force stop
  // that finishes an abandoned graceful one no longer finds them running. Jobs loop only.
  std::vector<RunningJob>& stop_list() { return stop_list_; }

 private:
  // A job that its dependencies hold back, as dispatch last gated it. It stays out of the queue's
  // pages until its run is looked at again and the wait is over.
  struct Hold {
    // The row as gated: a store wiped meanwhile may give its id to another job.
    std::uint32_t run_id = 0;
    std::uint64_t created_at = 0;
    JobStatus phase = JobStatus::Pending;
    std::vector<ActionDep> depends_on;  // the job's own copy of its action, which never changes
    std::optional<std::uint32_t> blocker;
  };
  // What dispatch did with one listed job: started or cancelled it, left it in its phase, or
  // could not decide because the store refused (it is tried again at the next tick).
  enum class Dispatched : std::uint8_t { Handled, Left, Refused };

  // Whether jobs may begin: neither a shutdown nor a wipe of the store has begun.
  bool starting_jobs() const { return !stopping() && !db_->is_draining(); }
  void start_job(std::uint32_t job_id, bool is_process, std::optional<std::uint32_t> run_id);
  static asio::awaitable<void> job_task(std::shared_ptr<Supervisor> self, std::uint32_t job_id,
                                        std::optional<std::uint32_t> run_id,
                                        std::shared_ptr<TaskHandle::State> state);
  void forget_task(std::uint32_t job_id, const std::shared_ptr<TaskHandle::State>& state);
  // Releases the holds whose wait may be over: those of the runs named since the last pass, those
  // whose blocker runs in no task once the store has moved, or every one; false when a run could
  // not be read.
  bool recheck_holds(bool all, bool store_moved);
  // False when jobs of the phase are left for a later tick: the quota was used up or the store
  // refused.
  bool dispatch_phase(JobStatus phase);
  Dispatched dispatch_one(const db::QueuedJob& listed, JobStatus phase,
                          std::unordered_map<std::uint32_t, RunJobs>& runs);

  // The start-up and tick steps that live in their own files.
  void recover_running_jobs();
  void autostart_services();
  void restart_process_jobs();
  void update_runs();
  // The health probe of a process job, started before its executor task and aborted at its end.
  void start_health_probe(std::uint32_t job_id);
  void stop_health_probe(std::uint32_t job_id);

  std::shared_ptr<db::Db> db_;
  std::shared_ptr<logs::LogBatcher> log_batcher_;
  std::shared_ptr<executor::PtySessions> pty_sessions_ = std::make_shared<executor::PtySessions>();
  asio::io_context::executor_type jobs_;
  asio::thread_pool& blocking_;
  JobBody body_;
  Settings settings_;
  std::unordered_map<std::uint32_t, TaskHandle> task_handles_;
  std::vector<RunningJob> stop_list_;
  // The running jobs as last listed for the liveness check, and the store's stamp before that
  // listing; jobs loop only.
  std::vector<db::RunningJob> running_;
  std::optional<db::ChangeStamp> running_stamp_;
  // Of those, the ones no task owned when the table last changed, with that change's count; the
  // counts of changes of the task table and of tasks ended, and the count of ended tasks that the
  // last reap saw. Jobs loop only.
  std::vector<db::RunningJob> unowned_;
  std::optional<std::uint64_t> unowned_at_;
  std::uint64_t tasks_changed_ = 0;
  std::uint64_t ended_tasks_ = 0;
  std::uint64_t reaped_at_ = 0;
  // Dispatch's holds by job, the runs to look at again, and the store and task table as they
  // stood at the last pass that left nothing undone; jobs loop only.
  std::unordered_map<std::uint32_t, Hold> holds_;
  std::unordered_set<std::uint32_t> runs_to_recheck_;
  std::optional<db::ChangeStamp> dispatched_stamp_;
  std::uint64_t dispatched_tasks_ = 0;
  std::chrono::steady_clock::time_point last_hold_sweep_;
  // The running health probes by job; jobs loop only.
  std::unordered_map<std::uint32_t, std::shared_ptr<asio::cancellation_signal>> probes_;
  std::shared_ptr<ServiceStates> service_states_ = std::make_shared<ServiceStates>();
  RunStatusStep run_status_;
  // Jobs loop only.
  ServiceRefresh refresh_{service_states_, settings_.refresh};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> end_loop_{false};
};

// ZELK_PROC_ARCHIVE_RETENTION_DAYS in days (digits with an optional "+"), read on every call; 7
// days when it is unset, unreadable or 0.
std::uint64_t archive_retention_ms();

}  // namespace zelk::supervisor
