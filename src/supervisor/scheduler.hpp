// The scheduler: once a second it looks at every action with a schedule and inserts a pending job
// for each one that is due; the supervisor's next tick runs it like any other. When each action
// last fired is kept in memory only, so after a restart every schedule starts afresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "records/action_spec.hpp"
#include "supervisor/cron.hpp"
#include "supervisor/schedule.hpp"

namespace zelk::supervisor::scheduler {

struct Settings {
  std::chrono::milliseconds period{1000};
  // While this holds (the daemon has begun to stop), nothing is scheduled.
  std::function<bool()> paused;
};

// Inserts the pending job of one firing, tagged "scheduled" and "cron" or "interval", and logs
// the outcome.
void create_scheduled_job(const db::Db& db, const std::string& context_name, const ActionSpec& action);

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}

  // One look at every scheduled action at the tick `now`.
  void tick(const Tick& now);

  // Whether the scheduler keeps the state of the action (key "context:name").
  bool has_entry(const std::string& key) const { return state_.contains(key); }

 private:
  struct Scheduled {
    std::string context;
    ActionSpec spec;
    std::string key;
  };
  // Re-reads the scheduled actions when the store has changed since the last read; false when the
  // listing failed.
  bool refresh_actions();
  std::uint32_t active_jobs(const Scheduled& action);

  std::shared_ptr<db::Db> db_;
  std::unordered_map<std::string, std::optional<Firing>> state_;
  std::vector<Scheduled> actions_;
  // The store as it stood when `actions_` and `active_` were read; absent: read again.
  std::optional<db::ChangeStamp> seen_;
  std::unordered_map<std::string, std::uint32_t> active_;
};

// The scheduler's task: one tick per period, missed ticks delivered at once (see `TickPlaces`);
// runs until the process ends. A draining store skips the tick.
boost::asio::awaitable<void> run(std::shared_ptr<db::Db> db, Settings settings = {});

}  // namespace zelk::supervisor::scheduler
