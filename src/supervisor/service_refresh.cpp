/*
 * Keeps each service's readiness and health up to date from its marker file, its sockets and its
 * probe. `tick` runs a `pass` over the stored definitions once the period is over, then starts a
 * coroutine for each probed service that is idle and due. Services without a probe are settled
 * inside the pass itself. Both ways check the files first and end in `settle`, which folds the
 * findings into the shared states through `apply_refresh`. Listings are shared and immutable, so a
 * running probe can go on using its own while a newer one is taken up.
 */
#include "supervisor/service_refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace zelk::supervisor {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelk_proc_server::supervisor::service_state";
// Added to the probe's own timeout, so that a probe which ends by itself at its limit can still
// report its own error before the wait here gives up.
constexpr std::uint64_t kWallMarginMs = 500;

// Metadata that cannot be read counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string health_debug(const ServiceHealth& health) {
  if (const auto* missing = std::get_if<SocketMissing>(&health))
    return "SocketMissing { socket: " + debug_quoted(missing->socket) + " }";
  const auto& failed = std::get<ProbeFailed>(health);
  return "ProbeFailed { consecutive_failures: " + std::to_string(failed.consecutive_failures) +
         ", last_error: " + debug_quoted(failed.last_error) + " }";
}

// An absent `outcome` means that no probe ran and leaves the failure count and the last error as
// they were. Health is derived anew at each call, so it clears as soon as its cause is gone.
void apply_refresh(ServiceRuntimeState& state, const std::optional<ServiceProbe>& probe,
                   const std::optional<ProbeOutcome>& outcome,
                   const std::optional<std::string>& missing_socket) {
  if (outcome) {
    if (*outcome) {
      state.consecutive_failures = 0;
      state.last_error.reset();
    } else {
      // The count stops at its maximum; wrapping to 0 would make a failing service look healthy.
      if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max())
        ++state.consecutive_failures;
      state.last_error = outcome->error();
    }
  }
  // With a threshold of 3, two failures in a row leave the health unset and the third gives
  // `ProbeFailed` with 3. A threshold of 0 is raised to 1, as otherwise a service with no failures
  // would already meet it.
  const std::uint32_t threshold = probe ? std::max<std::uint32_t>(probe->consecutive_failures_to_red, 1)
                                        : std::numeric_limits<std::uint32_t>::max();
  // A missing socket takes precedence over failed probes, but the failure count is kept and shows
  // once the socket is there.
  if (missing_socket) {
    state.health = SocketMissing{*missing_socket};
  } else if (state.consecutive_failures >= threshold) {
    state.health = ProbeFailed{state.consecutive_failures, state.last_error.value_or("")};
  } else {
    state.health.reset();
  }
}

// Races the probe against a timer on the same executor. The race is shared with the completion
// handler, because an abandoned probe may finish after this coroutine has returned.
asio::awaitable<ProbeOutcome> probe_service(const ServiceProbe& probe, asio::thread_pool& blocking) {
  auto ex = co_await asio::this_coro::executor;
  struct Race {
    explicit Race(asio::any_io_executor e) : wake(e, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    asio::cancellation_signal abandon;
    std::optional<ProbeOutcome> outcome;
  };
  auto race = std::make_shared<Race>(ex);
  // The sum is capped at the largest value, since a huge timeout would otherwise wrap round to a
  // very short one.
  const auto margin = probe.timeout_ms > std::numeric_limits<std::uint64_t>::max() - kWallMarginMs
                          ? std::numeric_limits<std::uint64_t>::max()
                          : probe.timeout_ms + kWallMarginMs;
  if (auto deadline = net::deadline_after(margin)) race->wake.expires_at(*deadline);
  // The probe owns its configuration through this pointer, so it doesn't depend on `probe` once
  // the wait has been given up.
  auto config = std::make_shared<net::ProbeConfig>(net::ProbeConfig::from_service_probe(probe));
  asio::co_spawn(
      ex,
      [config, &blocking]() -> asio::awaitable<ProbeOutcome> {
        auto result = co_await net::run_probe(*config, blocking);
        if (result) co_return ProbeOutcome{};
        co_return unexpected(result.error().debug());
      },
      asio::bind_cancellation_slot(race->abandon.slot(), [race](std::exception_ptr failed,
                                                                ProbeOutcome result) {
        // The timeout has already settled the outcome; a late result is dropped.
        if (race->outcome) return;
        race->outcome = failed ? ProbeOutcome(unexpected(std::string("probe failed"))) : std::move(result);
        race->wake.cancel();
      }));
  boost::system::error_code ec;
  // If the probe has already finished, its cancel came before there was a wait to end, and waiting
  // now would last until the deadline. The error code is ignored because `outcome` tells which
  // side won.
  if (!race->outcome) co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!race->outcome) {
    race->abandon.emit(asio::cancellation_type::terminal);
    race->outcome = unexpected(std::string("supervisor wall-timeout"));
  }
  co_return *race->outcome;
}

Result<std::shared_ptr<const std::vector<ServiceConfig>>, db::DbError> ServiceListing::read(
    const db::Db& db) {
  // The stamp is taken before the listing, so a change that lands in between reads it again.
  auto stamp = db.change_stamp();
  if (services_ && stamp && stamp_ == *stamp) return services_;
  ZELK_TRY(services, db.services.list(std::nullopt));
  // A fresh listing gets a new pointer, and `pass` compares pointers to learn whether anything
  // changed. Without a stamp each read makes a new one.
  services_ = std::make_shared<const std::vector<ServiceConfig>>(std::move(services));
  stamp_ = stamp ? std::optional(*stamp) : std::nullopt;
  return services_;
}

namespace {

// One service's marker, sockets and probe, in that order, and its entry after them.
// Records the readiness marker when the service asks for one, and gives the first declared socket
// that is missing.
std::optional<std::string> check_files(const ServiceConfig& config, const ServiceKey& key,
                                       const std::string& socket_dir, ServiceStates& states) {
  const ServiceSpec& spec = config.service;
  // An absolute socket entry stands as it is.
  const std::string folder = paths::join(socket_dir, spec.name);
  if (spec.require_ready) {
    const bool ready = exists(paths::join(folder, ".ready"));
    states.update(key, [ready](ServiceRuntimeState& s) { s.ready = ready; });
  }
  for (const auto& socket : spec.sockets)
    if (!exists(paths::join(folder, socket))) return socket;
  return std::nullopt;
}

void settle(const ServiceConfig& config, const ServiceKey& key, ServiceStates& states,
            const std::optional<ProbeOutcome>& outcome, const std::optional<std::string>& missing) {
  // Copied out under the update, so that the log line is written after it from a value of its own.
  std::optional<ServiceHealth> verdict;
  states.update(key, [&](ServiceRuntimeState& s) {
    apply_refresh(s, config.service.probe, outcome, missing);
    verdict = s.health;
  });
  if (verdict)
    log::debug(kTarget, "service marked unhealthy",
               {{"service", config.service.name}, {"reason", health_debug(*verdict)}});
}

asio::awaitable<void> refresh_probed_service(const ServiceConfig& config, const std::string& socket_dir,
                                             ServiceStates& states, asio::thread_pool& blocking) {
  const ServiceKey key(config.context_name, config.service.name);
  // The files are looked at before the probe is awaited, so readiness is recorded without waiting
  // for a slow probe, while a missing socket shows in the health only after it.
  const auto missing = check_files(config, key, socket_dir, states);
  const std::optional<ProbeOutcome> outcome = co_await probe_service(*config.service.probe, blocking);
  settle(config, key, states, outcome, missing);
}

}  // namespace

void ServiceRefresh::pass(const db::Db& db) {
  auto services = listing_.read(db);
  if (!services) {
    log::warn(kTarget, "service_state: failed to list services", {{"error", services.error().text()}});
    // `probed_` and `settled_` stay as they are, so probing goes on with the last good listing.
    return;
  }
  const std::shared_ptr<const std::vector<ServiceConfig>> listing = *services;
  // A service with neither probe, marker nor sockets has nothing to look at: once settled on a
  // listing, its entry stays as it is until the listing changes. So an idle refresh costs what
  // the services that declare something cost.
  const bool seen = listing == settled_;
  const std::string socket_dir = paths::socket_dir();
  std::map<ServiceKey, std::shared_ptr<Probed>> probed;
  for (const ServiceConfig& config : *listing) {
    const ServiceSpec& spec = config.service;
    // On a listing already settled, probed services are skipped because `probed_` holds them;
    // those with only a marker or sockets are checked again at every pass.
    if (spec.probe ? seen : seen && !spec.require_ready && spec.sockets.empty()) continue;
    ServiceKey key(config.context_name, spec.name);
    if (!spec.probe) {
      settle(config, key, *states_, std::nullopt, check_files(config, key, socket_dir, *states_));
      continue;
    }
    // A refresh that runs keeps the definition it began with; the next one takes this one.
    auto it = probed_.find(key);
    // Reusing the entry carries `running` and `ended` over to the new listing, so a changed
    // definition doesn't start a second probe beside one still under way.
    auto entry = it != probed_.end() ? it->second : std::make_shared<Probed>();
    entry->listing = listing;
    // A plain pointer into the listing, valid as long as `entry->listing` holds that same listing;
    // the two must be set together.
    entry->config = &config;
    probed.emplace(std::move(key), std::move(entry));
  }
  // Services that were removed or lost their probe drop out here. A probe still running for one
  // keeps its entry alive through its own pointer.
  if (!seen) probed_ = std::move(probed);
  settled_ = listing;
}

std::size_t ServiceRefresh::probing() const {
  return static_cast<std::size_t>(
      std::count_if(probed_.begin(), probed_.end(), [](const auto& entry) { return entry.second->running; }));
}

// `blocking` is captured by reference in the spawned probes, so the pool must outlive them.
void ServiceRefresh::tick(const db::Db& db, asio::thread_pool& blocking, const asio::any_io_executor& ex,
                          Clock::time_point now) {
  if (!last_pass_ || now - *last_pass_ > period_) {
    pass(db);
    last_pass_ = Clock::now();
  }
  if (probed_.empty()) return;
  const std::string socket_dir = paths::socket_dir();
  for (const auto& [key, entry] : probed_) {
    const auto ended = entry->ended;
    // The period counts from the end of the last probe, not its start, so probes of one service
    // never overlap however long they take.
    if (entry->running || (ended && now - *ended <= period_)) continue;
    // Set before the spawn, so that a later tick sees the entry as busy even if the coroutine has
    // not begun.
    entry->running = true;
    asio::co_spawn(
        ex,
        [entry, states = states_, socket_dir, &blocking]() -> asio::awaitable<void> {
          // Held here: a pass while the probe runs may give the entry a listing of its own.
          const auto listing = entry->listing;
          co_await refresh_probed_service(*entry->config, socket_dir, *states, blocking);
        },
        [entry](const std::exception_ptr&) {
          // Also reached when the refresh threw; the exception is dropped and the service is
          // probed again after the period.
          entry->running = false;
          entry->ended = Clock::now();
        });
  }
}

}  // namespace zelk::supervisor
