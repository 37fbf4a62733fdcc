#include "supervisor/service_start.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"

namespace zelk::supervisor {

namespace {

namespace asio = boost::asio;

// A service's turn is the one token of a channel: taking it is a receive, giving it back a send,
// and the channel hands it to the callers waiting for it in the order they asked. A turn that
// nobody holds or waits for is dropped.
struct Turn {
  std::shared_ptr<ServiceTurn::Token> token;
  std::size_t holders = 0;  // the one holding it and those waiting
};
std::mutex g_turns_lock;
std::unordered_map<std::string, Turn> g_turns;

}  // namespace

asio::awaitable<ServiceTurn> ServiceTurn::take(std::string service) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Token> token;
  {
    const std::lock_guard lock(g_turns_lock);
    Turn& turn = g_turns[service];
    if (!turn.token) {
      turn.token = std::make_shared<Token>(executor, 1);
      turn.token->try_send(boost::system::error_code{});
    }
    ++turn.holders;
    token = turn.token;
  }
  ServiceTurn taken(std::move(service), token);
  co_await token->async_receive(asio::use_awaitable);
  taken.held_ = true;
  co_return taken;
}

ServiceTurn::ServiceTurn(ServiceTurn&& other) noexcept
    : service_(std::move(other.service_)),
      token_(std::move(other.token_)),
      held_(std::exchange(other.held_, false)) {}

ServiceTurn::~ServiceTurn() {
  if (!token_) return;
  if (held_) token_->try_send(boost::system::error_code{});
  const std::lock_guard lock(g_turns_lock);
  if (auto it = g_turns.find(service_); it != g_turns.end() && --it->second.holders == 0) g_turns.erase(it);
}

LaunchPlan plan_launch(ActionFaults faults, const std::vector<bool>& found) {
  LaunchPlan plan;
  const bool all_found = std::all_of(found.begin(), found.end(), [](bool f) { return f; });
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i] && faults != ActionFaults::SkipAction) break;
    if (found[i]) plan.write.push_back(i);
  }
  switch (faults) {
    case ActionFaults::StopAtFirst:
      if (!all_found) plan.write.clear();
      plan.run = all_found;
      break;
    case ActionFaults::SkipAction: plan.run = !plan.write.empty(); break;
    case ActionFaults::SkipService:
      if (!all_found) plan.write.clear();
      plan.run = !plan.write.empty();
      break;
  }
  return plan;
}

RunRecord service_run(const std::string& context, const std::string& service, std::uint64_t now) {
  RunRecord run;
  run.name = "service_" + service;
  run.context_name = context;
  run.service_id = service;
  run.created_at = now;
  run.started_at = now;
  run.status = RunStatus::Starting;
  return run;
}

Job service_job(const ServiceLaunch& launch, const std::string& action, const ActionSpec& spec,
                std::uint32_t run_id, std::uint64_t now) {
  Job job;
  job.context_name = launch.context;
  job.action = launch.service + "." + action;
  job.description = launch.description;
  job.spec = spec;
  job.script = spec.script;
  job.is_process = spec.is_process;
  job.created_at = now;
  job.service_id = launch.service;
  job.action_id = action;
  job.run_id = run_id;
  return job;
}

std::optional<RunRecord> halted_run(RunRecord run, std::uint64_t now) {
  if (run.status == RunStatus::Ok || run.status == RunStatus::Error || run.status == RunStatus::Halted)
    return std::nullopt;
  run.status = RunStatus::Halted;
  run.finished_at = now;
  return run;
}

void archive_service_runs(const db::Db& db, const std::string& service) {
  auto runs = db.runs.archive_for_service(service);
  if (!runs) return;
  std::vector<RunRecord> ended;
  const std::uint64_t now = now_ms();
  for (std::uint32_t id : *runs) {
    (void)db.jobs.archive_for_run(id);
    auto read = db.runs.get(id);
    if (!read) continue;
    std::optional<RunRecord> run = std::move(*read);
    if (!run) continue;
    if (auto halted = halted_run(std::move(*run), now)) ended.push_back(std::move(*halted));
  }
  if (!ended.empty()) (void)db.runs.update_all(ended);
}

ActionLookup look_up_actions(const db::Db& db, const ServiceLaunch& launch) {
  ActionLookup lookup;
  for (const auto& action : launch.actions) {
    auto spec = db.actions.get(launch.context, action);
    const bool ok = spec && *spec;
    lookup.specs.push_back(ok ? std::move(*spec) : std::nullopt);
    if (!ok) {
      lookup.faults.push_back({ActionFault::Stage::Lookup, action,
                               spec ? std::nullopt : std::optional<db::DbError>(spec.error())});
      if (launch.faults != ActionFaults::SkipAction) break;
    }
  }
  return lookup;
}

Result<LaunchOutcome, db::DbError> write_launch(const db::Db& db, const ServiceLaunch& launch,
                                                ActionLookup lookup) {
  LaunchOutcome outcome;
  outcome.faults = std::move(lookup.faults);
  std::vector<bool> found;
  for (const auto& spec : lookup.specs) found.push_back(spec.has_value());

  const LaunchPlan plan = plan_launch(launch.faults, found);
  if (!plan.run) return outcome;
  ZELK_TRY(run_id, db.runs.insert(service_run(launch.context, launch.service, now_ms())));
  outcome.run_id = run_id;
  for (std::size_t i : plan.write) {
    const auto& action = launch.actions[i];
    auto id = db.jobs.save(service_job(launch, action, *lookup.specs[i], run_id, now_ms()));
    if (!id) {
      ActionFault fault{ActionFault::Stage::Insert, action, id.error()};
      if (launch.faults == ActionFaults::StopAtFirst) {
        outcome.faults.assign(1, std::move(fault));
        break;
      }
      outcome.faults.push_back(std::move(fault));
      continue;
    }
    outcome.job_ids.push_back(*id);
    (void)db.runs.link_job(run_id, *id);  // a missing link leaves the job to run on its own
  }
  if (outcome.job_ids.empty() && launch.faults != ActionFaults::StopAtFirst) {
    (void)db.runs.remove(run_id);
    outcome.run_id = 0;
  }
  return outcome;
}

Result<LaunchOutcome, db::DbError> launch_service(const db::Db& db, const ServiceLaunch& launch) {
  return write_launch(db, launch, look_up_actions(db, launch));
}

}  // namespace zelk::supervisor
