// Starting a service: one run named after it and one pending job per action, linked to the run.
// The service methods and the supervisor's autostart share it; they differ only in what a missing
// action or a failed write does (`ActionFaults`) and in the jobs' description. Nothing is started
// here: the supervisor's next tick dispatches the pending rows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace zelk::supervisor {

enum class ActionFaults : std::uint8_t {
  // The first missing or unreadable action ends the start before anything is written; the first
  // failed job insert ends it too, and the run and the jobs written before it stay.
  StopAtFirst,
  // Such actions are passed over; a run that would get no job is not kept.
  SkipAction,
  // Nothing is written unless every action could be read.
  SkipService,
};

struct ServiceLaunch {
  std::string context;  // of the run, the jobs and the actions looked up
  std::string service;  // the bare name that the run and the jobs refer to
  std::vector<std::string> actions;
  std::string description;  // of every job
  ActionFaults faults = ActionFaults::StopAtFirst;
};

struct ActionFault {
  enum class Stage : std::uint8_t { Lookup, Insert };
  Stage stage = Stage::Lookup;
  std::string action;
  std::optional<db::DbError> error;  // absent: the action does not exist in the context
};

struct LaunchOutcome {
  std::uint32_t run_id = 0;  // 0: no run was kept
  std::vector<std::uint32_t> job_ids;
  std::vector<ActionFault> faults;
};

// The actions' specifications in order, as far as the lookups went: they end at the first fault
// except under SkipAction. Absent where the action is missing or cannot be read.
struct ActionLookup {
  std::vector<std::optional<ActionSpec>> specs;
  std::vector<ActionFault> faults;
};

// Which of the actions get a job (their indices) and whether a run is made, given which actions
// were found, in order. `found` may be shorter than the action list.
struct LaunchPlan {
  bool run = false;
  std::vector<std::size_t> write;
  bool operator==(const LaunchPlan&) const = default;
};
LaunchPlan plan_launch(ActionFaults faults, const std::vector<bool>& found);

// The run of a service start: "service_{service}", status starting, created and started `now`.
RunRecord service_run(const std::string& context, const std::string& service, std::uint64_t now);
// The pending job of one action: "{service}.{action}", a copy of the action's specification.
Job service_job(const ServiceLaunch& launch, const std::string& action, const ActionSpec& spec,
                std::uint32_t run_id, std::uint64_t now);

// One service's turn to be started, stopped or restarted, held for as long as the object lives.
// A start lists the service's open jobs, stops them and archives what the service has left; a job
// that another start wrote in the meantime would be archived unstopped and stay pending for good,
// its run never ending. So whatever changes a service's jobs that way takes the service's turn
// first; the turns of other services are not waited for.
class ServiceTurn {
 public:
  using Token = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Waits for the turn without holding a thread: a caller that finds it taken is resumed, on its
  // own executor, when the holder before it lets go. Turns are handed on in the order asked.
  static boost::asio::awaitable<ServiceTurn> take(std::string service);
  ServiceTurn(ServiceTurn&& other) noexcept;
  ServiceTurn& operator=(ServiceTurn&&) = delete;
  ~ServiceTurn();

 private:
  ServiceTurn(std::string service, std::shared_ptr<Token> token)
      : service_(std::move(service)), token_(std::move(token)) {}
  std::string service_;
  std::shared_ptr<Token> token_;  // none once moved from
  bool held_ = false;             // the token was received, and goes back at the end
};

// A run that a replacing start archives was stopped with its service's jobs, and the run-status
// step never looks at an archived run again: one still under way ends here, halted at `now`.
// None for a run that has ended already.
std::optional<RunRecord> halted_run(RunRecord run, std::uint64_t now);
// Archives the service's runs and their jobs, and halts each of those runs still under way. Store
// failures are passed over: each step goes on its own.
void archive_service_runs(const db::Db& db, const std::string& service);

ActionLookup look_up_actions(const db::Db& db, const ServiceLaunch& launch);
// Writes the run and the jobs that the lookup allows. Fails only when the run cannot be inserted;
// every other fault, the lookup's included, is in the outcome.
Result<LaunchOutcome, db::DbError> write_launch(const db::Db& db, const ServiceLaunch& launch,
                                                ActionLookup lookup);
// Looks the actions up, then writes.
Result<LaunchOutcome, db::DbError> launch_service(const db::Db& db, const ServiceLaunch& launch);

}  // namespace zelk::supervisor
