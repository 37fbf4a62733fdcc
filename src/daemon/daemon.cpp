#include "daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include <array>
#include <csignal>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "daemon/ownership.hpp"
#include "daemon/periodic.hpp"
#include "db/db.hpp"
#include "db/file.hpp"
#include "db/lock.hpp"
#include "logs/batcher.hpp"
#include "logs/config.hpp"
#include "net/runtime.hpp"
#include "os/cgroup.hpp"
#include "rpc/app_state.hpp"
#include "rpc/shutdown.hpp"
#include "scripts/scanner.hpp"
#include "secrets/catalogue.hpp"
#include "supervisor/scheduler.hpp"
#include "supervisor/shutdown.hpp"
#include "supervisor/supervisor.hpp"
#include "web/claim.hpp"
#include "web/server.hpp"

namespace zelk::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server";

enum class StopKind { Graceful, Force };

// The wait for the first cause to stop, on the front loop: the first cause decides how the daemon
// stops; a failure, from any cause, becomes the process's error after the orderly stop.
class Stopper {
 public:
  explicit Stopper(asio::io_context& front) : wake_(front, asio::steady_timer::time_point::max()) {}

  void stop(StopKind kind, std::string_view message, std::optional<std::string> failure = {}) {
    if (failure && !failure_) failure_ = std::move(failure);
    if (woken_) return;
    woken_ = true;
    log::info(kTarget, message);
    kind_ = kind;
    wake_.cancel();
  }
  // Remembers why the daemon cannot go on; the cause that ends the wait follows.
  void fail(std::string failure) {
    if (!failure_) failure_ = std::move(failure);
  }

  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    if (!woken_) co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  StopKind kind() const { return kind_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  asio::steady_timer wake_;
  bool woken_ = false;
  StopKind kind_ = StopKind::Graceful;
  std::optional<std::string> failure_;
};

// The stop itself: force at once, or graceful under its limit with force when the limit runs out.
asio::awaitable<void> stop_supervisor(std::shared_ptr<supervisor::Supervisor> sup, StopKind kind) {
  using namespace asio::experimental::awaitable_operators;
  if (kind == StopKind::Force) {
    log::info(kTarget, "Force shutdown: killing all processes immediately");
    co_await supervisor::force_shutdown(sup);
    co_return;
  }
  log::info(kTarget, "Starting graceful shutdown...");
  asio::steady_timer limit(co_await asio::this_coro::executor, sup->settings().graceful_limit);
  auto graceful = supervisor::graceful_shutdown(sup);
  auto timeout = limit.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(graceful) || std::move(timeout));
  if (outcome.index() == 0) {
    const auto& report = std::get<0>(outcome);
    log::info(kTarget, fmt::format("Graceful shutdown complete: {} stopped, {} killed, {} survivors in {}ms",
                                   report.stopped, report.killed, report.survivors, report.elapsed_ms));
    co_return;
  }
  log::error(kTarget, "Graceful shutdown timed out after 30 seconds, forcing kill");
  co_await supervisor::force_shutdown(sup);
}

// The places that hold secrets, or that a client trusts, must be the daemon user's alone before
// anything is written there: the database (at the end of its links, too), the socket and the logs.
// Their folders are made here, each checked once it exists, so none can be slipped in between a
// check and the daemon's own making of it; all of them are checked once before, so that a refusal
// leaves nothing made. The database's companion files count as the database: they hold its pages,
// and its lock file decides whether the daemon may use it at all.
Result<void, std::string> prepare_places(const StartupSettings& settings) {
  const uid_t uid = ::geteuid();
  auto named = db::named_file(settings.db_path);
  if (!named) return unexpected(named.error().text());
  for (const bool make : {false, true}) {
    if (*named) {
      ZELK_TRY(file, prepare_path(**named, uid, false, make));
      for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"})
        ZELK_CHECK(check_file_owner(file + suffix, uid));
    }
    ZELK_CHECK(prepare_path(settings.socket_path, uid, false, make));
    ZELK_CHECK(prepare_path(logs::default_log_dir(), uid, true, make));
  }
  return {};
}

}  // namespace

StartupSettings StartupSettings::resolve(const Args& args) {
  StartupSettings s;
  s.home = env::get_utf8("HOME").value_or("/tmp");
  s.db_path = args.db_path ? *args.db_path : s.home + "/zelk/var/zelk_proc.db";
  s.socket_path = args.socket ? *args.socket : paths::default_socket();
  s.webroot = env::get_utf8("WEBROOT").value_or("http://127.0.0.1:9998/");
  s.forge_token =
      env::get_utf8("FORGE_TOKEN") ? "set" : "unset (forge ops will fail until set via env or `secret pull`)";
  return s;
}

namespace {

// The signals that stop the daemon gracefully: SIGHUP too, which a closed terminal sends.
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// The stop signals, held back in a thread. Every thread of the daemon starts with them held, and
// the front thread takes them only while its loop runs: a stop signal before then waits for the
// listener, and one after it waits unseen for the end, so that none ends the process halfway.
void hold_stop_signals(bool held) {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : kStopSignals) ::sigaddset(&set, sig);
  ::pthread_sigmask(held ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Everything the daemon runs, from the store's first use to the last thread joined; the store is
// closed when it returns. Gives why the daemon could not go on, if it could not.
std::optional<std::string> serve(const StartupSettings& settings, std::shared_ptr<db::Db> db,
                                 web::SocketClaim claim) {
  net::Runtime rt;
  // The catalogue fill runs on the blocking pool before any task of the daemon starts.
  auto filled =
      asio::post(rt.blocking, asio::use_future([&db] { secrets::populate_secret_catalogue(db->secrets); }));
  try {
    filled.get();
  } catch (const std::exception& e) {
    log::warn(kTarget, "secrets catalogue init failed", {{"error", e.what()}});
  }

  auto batcher = std::make_shared<logs::LogBatcher>(db->logger);

  // The jobs loop runs on a thread of its own from here on.
  auto jobs_work = asio::make_work_guard(rt.jobs);
  std::thread jobs_thread([&rt] { rt.jobs.run(); });

  Stopper stopper(rt.front);
  auto supervisor = std::make_shared<supervisor::Supervisor>(db, batcher, rt);
  asio::co_spawn(rt.jobs, supervisor::Supervisor::run(supervisor), [&](std::exception_ptr failed) {
    std::optional<std::string> failure;
    if (failed) failure = "supervisor failed: " + exception_text(failed);
    asio::post(rt.front,
               [&stopper, failure] { stopper.stop(StopKind::Graceful, "supervisor exited", failure); });
  });

  auto [shutdown_tx, shutdown_rx] = rpc::shutdown_channel();

  supervisor::scheduler::Settings schedule;
  schedule.paused = [supervisor] { return supervisor->stopping(); };
  asio::co_spawn(rt.jobs, supervisor::scheduler::run(db, schedule), asio::detached);
  PeriodicSettings periodic;
  asio::co_spawn(rt.jobs, scripts::run(std::make_shared<scripts::Scanner>(db), rt.blocking), asio::detached);
  asio::co_spawn(rt.jobs, log_cleanup_task(db, rt.blocking, periodic), asio::detached);
  asio::co_spawn(rt.jobs, stats_sampler_task(db, periodic), asio::detached);

  // The HTTP server starts last, so the socket answers only once every background task runs. It
  // holds the only sender of the shutdown channel.
  web::Server server(
      rt.front, rt.blocking, settings.socket_path,
      rpc::AppState{db, std::move(shutdown_tx), supervisor->pty_sessions(), batcher,
                    supervisor->service_states(), settings.socket_path, rt.jobs.get_executor()});

  // The listeners stay installed until the process ends, through the joins below, so a second
  // signal during the stop is absorbed rather than ending the process halfway.
  asio::signal_set signals(rt.front);
  for (const int sig : kStopSignals) signals.add(sig);
  signals.async_wait([&](boost::system::error_code ec, int number) {
    if (ec) return;
    stopper.stop(StopKind::Graceful,
                 fmt::format("SIG{} received, shutting down gracefully", ::sigabbrev_np(number)));
    signals.async_wait([](boost::system::error_code, int) {});
  });

  asio::co_spawn(
      rt.front,
      [&]() -> asio::awaitable<void> {
        shutdown_rx.notify([&] {
          asio::post(rt.front, [&] {
            if (shutdown_rx.value() == rpc::ShutdownRequest::Force)
              stopper.stop(StopKind::Force, "force shutdown requested via RPC — skipping graceful stop");
            else
              stopper.stop(StopKind::Graceful, "graceful shutdown requested via RPC");
          });
        });

        if (auto started = server.start(std::move(claim)); !started) {
          log::error(kTarget, "HTTP API server error", {{"error", started.error()}});
          stopper.fail("failed to serve on " + settings.socket_path + ": " + started.error());
        }

        co_await stopper.wait();
        co_await stop_supervisor(supervisor, stopper.kind());

        server.stop();
        // Only the signal listener is left; its handler ends with the loop.
        signals.cancel();
      },
      asio::detached);

  hold_stop_signals(false);
  rt.front.run();
  hold_stop_signals(true);

  // A method call holds the front loop until it has ended, waits on the jobs loop included, so a
  // cancel has sent its SIGKILL by now. What the pool still does is needed.
  jobs_work.reset();
  rt.jobs.stop();
  jobs_thread.join();
  rt.blocking.join();
  return stopper.failure();
}

}  // namespace

Result<void, std::string> run(const Args& args) {
  const auto settings = StartupSettings::resolve(args);
  log::info(kTarget, "starting zelk_proc_server",
            {{"db", settings.db_path},
             {"socket", settings.socket_path},
             {"webroot", settings.webroot},
             {"forge_token", settings.forge_token}});
  hold_stop_signals(true);

  ZELK_CHECK(prepare_places(settings));
  // Held to the end: one daemon per database file (one in memory is nobody else's), and none beside
  // a daemon that answers on the socket.
  auto file = db::database_file(settings.db_path);
  if (!file) return unexpected(file.error().text());
  std::optional<db::DbLock> lock;
  if (*file) {
    auto locked = db::lock_database(**file);
    if (!locked) return unexpected(locked.error());
    lock.emplace(std::move(*locked));
  }
  // The socket is claimed before anything runs: a daemon refused here has started nothing and
  // leaves the path to the one that answers.
  auto claim = web::SocketClaim::take(settings.socket_path);
  if (!claim) {
    if (claim.error().answered) return unexpected(std::move(claim.error().text));
    log::error(kTarget, "HTTP API server error", {{"error", claim.error().text}});
    return unexpected("failed to serve on " + settings.socket_path + ": " + claim.error().text);
  }
  // Before any thread starts. A store in memory is this process's alone, and so is its subtree.
  const std::optional<std::string>& real = *file;
  const auto held = os::contain_jobs(real ? *real : fmt::format("{}:{}", settings.db_path, ::getpid()));
  if (held.cgroups())
    log::info(kTarget, "job processes held by cgroup", {{"cgroup", held.folder}});
  else
    log::warn(kTarget, "job processes held by process group and session", {{"reason", held.reason}});

  auto opened = db::Db::open(settings.db_path);
  if (!opened) return unexpected(opened.error().text());
  const auto failure = serve(settings, std::move(*opened), std::move(*claim));
  os::remove_empty_subtree();
  // The last line: nothing is left to wait for once it is written.
  log::info(kTarget, "zelk_proc_server stopped");
  if (failure) return unexpected(*failure);
  return {};
}

}  // namespace zelk::daemon
