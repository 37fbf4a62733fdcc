// The state every handler receives: shared handles only, so a copy per request costs a few
// reference counts. Each member has its own lock where it needs one.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "executor/pty_session.hpp"
#include "logs/batcher.hpp"
#include "rpc/shutdown.hpp"
#include "supervisor/service_state.hpp"

namespace zelk::rpc {

struct AppState {
  std::shared_ptr<db::Db> db;
  ShutdownSender shutdown_tx;  // the only long-lived sender: the channel closes when the server ends
  // The live terminal jobs, shared with the executor on the jobs loop.
  std::shared_ptr<executor::PtySessions> pty_sessions;
  std::shared_ptr<logs::LogBatcher> log_batcher;
  // Readiness and health verdicts, written by the supervisor's refresh.
  std::shared_ptr<supervisor::ServiceStates> service_states;
  // The path the daemon listens on, so that nothing the handlers remove is ever that socket.
  std::string socket_path;
  // The jobs loop, where a method's waits for processes and their grace times run on pidfds and
  // timers, so that they hold no thread of the pool.
  boost::asio::any_io_executor jobs;
};

}  // namespace zelk::rpc
