/*
 * Turns schedules into pending jobs, one tick at a time. `run` paces the ticks and gives each its
 * wall time and its place; `tick` refreshes the list of actions, asks the pure decisions about
 * each and saves a job for those that are due. The listing and the counts of open jobs are cached
 * under the store's change stamp, while the last firings live apart from them and outlast a new
 * listing.
 */
#include "supervisor/scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "supervisor/scheduled_jobs.hpp"

namespace zelk::supervisor::scheduler {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelk_proc_server::scheduler";

}  // namespace

void create_scheduled_job(const db::Db& db, const std::string& context_name, const ActionSpec& action) {
  Job job;
  job.context_name = context_name;
  job.action = action.name;
  job.description = action.description;
  job.spec = action;
  job.script = action.script;
  // An action with both a cron text and an interval is tagged "cron", whichever of the two made it
  // due.
  const bool cron = action.schedule_policy && !action.schedule_policy->cron.empty();
  job.tags = {"scheduled", cron ? "cron" : "interval"};
  job.phase = JobStatus::Pending;
  job.created_at = now_ms();
  if (auto id = db.jobs.save(job)) {
    log::info(kTarget, "scheduler: created job",
              {{"job_id", *id}, {"action", action.name}, {"context", context_name}});
  } else {
    log::error(kTarget, "scheduler: failed to create job",
               {{"action", action.name}, {"error", id.error().text()}});
  }
}

bool Scheduler::refresh_actions() {
  // The stamp is taken before the listing, so a change that lands in between makes the next tick
  // read again.
  auto stamp = db_->change_stamp();
  if (stamp && seen_ == *stamp) return true;
  // Cleared before the read: if the listing fails, no stamp remains that could match, and the next
  // tick tries again.
  seen_.reset();
  active_.clear();
  auto listed = db_->actions.list_with_context(std::nullopt);
  if (!listed) {
    log::error(kTarget, "scheduler: failed to list actions", {{"error", listed.error().text()}});
    return false;
  }
  actions_.clear();
  for (auto& [context, spec] : *listed) {
    if (!spec.schedule_policy || !has_schedule(*spec.schedule_policy)) continue;
    // The key is built before `context` and `spec` are moved from in the next statement.
    std::string key = context + ":" + spec.name;
    actions_.push_back({std::move(context), std::move(spec), std::move(key)});
  }
  if (stamp) seen_ = *stamp;
  return true;
}

std::uint32_t Scheduler::active_jobs(const Scheduled& action) {
  // Open jobs change only with the store, so a count holds until the stamp moves.
  if (auto it = active_.find(action.key); it != active_.end()) return it->second;
  const std::uint32_t count = count_active_scheduled_jobs(*db_, action.context, action.spec.name);
  if (seen_) active_.emplace(action.key, count);
  return count;
}

void Scheduler::tick(const Tick& now) {
  if (db_->is_draining()) return;
  if (!refresh_actions()) return;
  // The views point into the keys of `actions_`, which must not change until the loop and the
  // clean-up after it are done.
  std::unordered_set<std::string_view> seen;
  bool fired = false;
  for (const Scheduled& action : actions_) {
    seen.insert(action.key);
    const SchedulePolicy& policy = *action.spec.schedule_policy;
    const ScheduleWindow window = schedule_window(policy, now.wall);
    if (window == ScheduleWindow::NotYet) {
      log::debug(kTarget, "scheduler: not yet in schedule window", {{"action", action.key}});
      continue;
    }
    if (window == ScheduleWindow::Past) {
      log::debug(kTarget, "scheduler: past schedule window", {{"action", action.key}});
      continue;
    }
    const std::uint32_t active = active_jobs(action);
    const std::uint32_t limit = instance_limit(policy);
    if (active >= limit) {
      log::debug(kTarget, "scheduler: at instance limit",
                 {{"action", action.key}, {"active", active}, {"max", limit}});
      continue;
    }
    // The first look past the window and the limit creates an empty entry, which the decision
    // reads as never fired.
    auto& last = state_[action.key];
    const ScheduleDecision decision = decide_schedule(policy, last, active, now);
    if (!decision.cron_error.empty()) {
      log::warn(kTarget, "scheduler: invalid cron expression",
                {{"action", action.key}, {"cron", policy.cron}, {"error", decision.cron_error}});
    }
    if (decision.verdict != ScheduleVerdict::Due) continue;
    log::info(kTarget, "scheduler: creating scheduled job", {{"action", action.key}});
    create_scheduled_job(*db_, action.context, action.spec);
    // The firing counts from this tick whether or not the save succeeded, since
    // `create_scheduled_job` only logs a failure.
    last = now;
    fired = true;
  }
  // Forgets actions that left the listing. Those outside their window or at their limit were put
  // in `seen` before the tests, so they keep their last firing.
  std::erase_if(state_, [&](const auto& entry) { return !seen.contains(entry.first); });
  // The insert moved the store on; the counts are read afresh at the next tick.
  if (fired) active_.clear();
}

asio::awaitable<void> run(std::shared_ptr<db::Db> db, Settings settings) {
  log::info(kTarget, "scheduler started");
  Scheduler scheduler(std::move(db));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TickPlaces places(settings.period);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The expiry moves by whole periods, so missed ticks follow one another at once.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto place = places.take(next, std::chrono::steady_clock::now());
    const Tick now{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                   place};
    // Moved on before the pause test, because a `continue` with the old expiry would find the
    // timer expired and spin.
    next += settings.period;
    if (settings.paused && settings.paused()) continue;
    scheduler.tick(now);
  }
}

}  // namespace zelk::supervisor::scheduler
