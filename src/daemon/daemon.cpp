#include "daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <csignal>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "daemon/periodic.hpp"
#include "db/db.hpp"
#include "logs/batcher.hpp"
#include "net/runtime.hpp"
#include "rpc/app_state.hpp"
#include "rpc/shutdown.hpp"
#include "scripts/scanner.hpp"
#include "secrets/catalogue.hpp"
#include "web/server.hpp"

namespace zelk::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server";

enum class StopKind { Graceful, Force };

// What ended the wait, and how the daemon stops because of it.
struct StopCause {
  StopKind kind = StopKind::Graceful;
  std::optional<std::string> failure;  // reported as the process's error after the orderly stop
};

std::optional<std::string> utf8_var(std::string_view name) {
  auto value = env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

StartupSettings StartupSettings::resolve(const Args& args) {
  StartupSettings s;
  s.home = utf8_var("HOME").value_or("/tmp");
  s.db_path = args.db_path ? *args.db_path : s.home + "/zelk/var/zelk_proc.db";
  s.socket_path = args.socket ? *args.socket : paths::default_socket();
  s.webroot = utf8_var("WEBROOT").value_or("http://127.0.0.1:9998/");
  s.forge_token =
      utf8_var("FORGE_TOKEN") ? "set" : "unset (forge ops will fail until set via env or `secret pull`)";
  return s;
}

Result<void, std::string> run(const Args& args) {
  const auto settings = StartupSettings::resolve(args);
  log::info(kTarget, "starting zelk_proc_server",
            {{"db", settings.db_path},
             {"socket", settings.socket_path},
             {"webroot", settings.webroot},
             {"forge_token", settings.forge_token}});

  auto opened = db::Db::open(settings.db_path);
  if (!opened) return unexpected(opened.error().text());
  std::shared_ptr<db::Db> db = std::move(*opened);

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
  // Filled by the executor's terminal jobs, read by the terminal routes.
  auto pty_sessions = std::make_shared<executor::PtySessions>();
  auto [shutdown_tx, shutdown_rx] = rpc::shutdown_channel();

  // The jobs loop runs on a thread of its own from here on.
  auto jobs_work = asio::make_work_guard(rt.jobs);
  std::thread jobs_thread([&rt] { rt.jobs.run(); });

  PeriodicSettings periodic;
  asio::co_spawn(rt.jobs, scripts::run(std::make_shared<scripts::Scanner>(db), rt.blocking), asio::detached);
  asio::co_spawn(rt.jobs, log_cleanup_task(db, rt.blocking, periodic), asio::detached);
  asio::co_spawn(rt.jobs, stats_sampler_task(db, periodic), asio::detached);

  // The HTTP server starts last, so the socket answers only once every background task runs. It
  // holds the only sender of the shutdown channel.
  web::Server server(rt.front, rt.blocking, settings.socket_path,
                     rpc::AppState{db, std::move(shutdown_tx), pty_sessions, batcher, settings.socket_path});

  StopCause cause;
  asio::co_spawn(
      rt.front,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer wake(rt.front, asio::steady_timer::time_point::max());
        bool woken = false;
        auto stop_with = [&](StopKind kind, std::string_view message) {
          if (woken) return;
          woken = true;
          log::info(kTarget, message);
          cause.kind = kind;
          wake.cancel();
        };
        // Once installed, the listeners stay for the life of the process, so a second signal
        // during the stop is absorbed.
        asio::signal_set signals(rt.front, SIGINT, SIGTERM);
        signals.async_wait([&](boost::system::error_code ec, int number) {
          if (ec) return;
          stop_with(StopKind::Graceful, number == SIGINT ? "SIGINT received, shutting down gracefully"
                                                         : "SIGTERM received, shutting down gracefully");
          signals.async_wait([](boost::system::error_code, int) {});
        });
        shutdown_rx.notify([&] {
          asio::post(rt.front, [&] {
            if (shutdown_rx.value() == rpc::ShutdownRequest::Force)
              stop_with(StopKind::Force, "force shutdown requested via RPC — skipping graceful stop");
            else
              stop_with(StopKind::Graceful, "graceful shutdown requested via RPC");
          });
        });

        if (auto started = server.start(); !started) {
          log::error("zelk_proc_server::web", "HTTP server failed", {{"error", started.error()}});
          cause.failure = "failed to serve on " + settings.socket_path + ": " + started.error();
        }

        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));

        if (cause.kind == StopKind::Force) {
          log::info(kTarget, "Force shutdown: killing all processes immediately");
        } else {
          log::info(kTarget, "Starting graceful shutdown...");
        }

        server.stop();
        ::unlink(settings.socket_path.c_str());
        log::info(kTarget, "zelk_proc_server stopped");
        signals.cancel();
      },
      asio::detached);

  rt.front.run();

  jobs_work.reset();
  rt.jobs.stop();
  jobs_thread.join();
  rt.blocking.join();
  if (cause.failure) return unexpected(*cause.failure);
  return {};
}

}  // namespace zelk::daemon
