// The job executor: one job from its row to its outcome. The row is loaded, the script settled, the
// environment built, the action's kill rules applied and a service's stale sockets removed; then
// the job runs as the kind it is, a plain process or a terminal, and its outcome is written to the row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "db/db.hpp"
#include "executor/pty_session.hpp"
#include "logs/batcher.hpp"
#include "os/tree.hpp"

namespace zelk::executor {

struct Settings {
  // The grace times of the tree kill that stops a child whose job was settled while it started.
  os::KillSettings kill;
  // Failed running saves in a row after which a job is failed with the store's error.
  std::uint32_t unsaved_start_limit = 10;
  // How long an outcome that the store refused waits before it is saved again, as a tick does.
  std::chrono::milliseconds outcome_retry{500};
};

struct Context {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<logs::LogBatcher> log_batcher;
  boost::asio::thread_pool& blocking;  // for kill rules, kill_process_tree and other waits
  Settings settings;
  // The live terminal sessions, shared with the terminal clients of the HTTP front.
  std::shared_ptr<PtySessions> pty_sessions = std::make_shared<PtySessions>();
  // The running saves that failed in a row, by job; jobs loop only.
  std::shared_ptr<std::unordered_map<std::uint32_t, std::uint32_t>> unsaved_starts =
      std::make_shared<std::unordered_map<std::uint32_t, std::uint32_t>>();
};

// Runs one job from its row to its outcome on the calling (jobs) loop. Aborting it (terminal
// cancellation) stops it where it stands: its child is not killed and its output pumps run on; the
// abort ends it as every awaited operation does, with operation_aborted, so the awaiting body does
// not go on either.
boost::asio::awaitable<void> execute_job(std::shared_ptr<const Context> ctx, std::uint32_t job_id);

}  // namespace zelk::executor
