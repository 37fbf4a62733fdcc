#include "rpc/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "executor/stop.hpp"
#include "executor/wait.hpp"
#include "json/node.hpp"
#include "net/socket_probe.hpp"
#include "os/cgroup.hpp"
#include "os/fd.hpp"
#include "os/sysmon.hpp"
#include "os/tree.hpp"
#include "rpc/openrpc.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::rpc::system";
constexpr std::string_view kVersion = "0.5.0";
// Between the kill and the wipe, so that exiting jobs finish writing their rows first.
constexpr std::chrono::milliseconds kWipePause{600};
constexpr std::string_view kSocketSuffix = ".sock";

// A single-precision figure widened to double; a figure that is not finite is null.
Json figure(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

bool is_socket_name(std::string_view name) { return name.ends_with(kSocketSuffix); }

// The file a path names, by device and inode, so that another spelling of it still matches.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path, bool follow) {
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether nothing accepts connections on the socket file at `path`: only a refused connection
// says so.
bool nothing_accepts(const fs::path& path) { return net::connect_error(path.string()) == ECONNREFUSED; }

class SocketSweep {
 public:
  SocketSweep(const std::set<std::string, std::less<>>& protected_names, const std::string& own_socket)
      : protected_(protected_names), own_(own_socket.empty() ? std::nullopt : file_id(own_socket, true)) {}

  SweepReport run(const fs::path& base) {
    std::error_code ec;
    if (const auto status = fs::status(base, ec); ec || !fs::exists(status)) return report_;
    fs::directory_iterator it(base, ec);
    if (ec) {
      log::warn(kTarget, "sweep_orphan_sockets: read_dir failed",
                {{"error", os_error(ec.value())}, {"base", base.string()}});
      return report_;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!is_valid_utf8(name)) continue;
      const auto status = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(status)) {
        if (!protected_.contains(name) && owned(path)) sweep_subdir(path);
      } else if (fs::is_regular_file(status) && is_socket_name(name)) {
        if (remove(path, "sweep_orphan_sockets: unlink failed")) ++report_.removed;
      }
    }
    return report_;
  }

 private:
  // Every "*.sock" entry of one folder, whatever its type, but a socket that something still
  // accepts connections on; the folder goes too when nothing else was in it. Deeper folders are
  // not visited.
  void sweep_subdir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      log::warn(kTarget, "sweep_subdir: read_dir failed",
                {{"error", os_error(ec.value())}, {"dir", dir.string()}});
      return;
    }
    bool kept = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!is_valid_utf8(name) || !is_socket_name(name)) {
        kept = true;
      } else if (std::error_code type_ec; it->symlink_status(type_ec).type() == fs::file_type::socket &&
                                          !is_own(path) && !nothing_accepts(path)) {
        ++report_.live;
        kept = true;
      } else if (remove(path, "sweep_subdir: unlink failed")) {
        ++report_.removed;
      } else {
        kept = true;
      }
    }
    if (!ec && !kept) fs::remove(dir, ec);  // a failure here is of no interest
  }

  bool is_own(const fs::path& path) const { return own_ && file_id(path, false) == own_; }

  // Whether the entry itself is the daemon user's: in a shared socket folder the others' files and
  // folders are theirs, whoever may unlink them.
  bool owned(const fs::path& path) const {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid_;
  }

  // Unlinks one file of the daemon user's; the daemon's own socket is kept whatever its name.
  bool remove(const fs::path& path, std::string_view failure) {
    if (is_own(path) || !owned(path)) return false;
    if (::unlink(path.c_str()) == 0) return true;
    log::warn(kTarget, failure, {{"error", os_error(errno)}, {"path", path.string()}});
    return false;
  }

  const std::set<std::string, std::less<>>& protected_;
  std::optional<FileId> own_;
  uid_t uid_ = ::geteuid();
  SweepReport report_;
};

// On the jobs loop: the wipe's kill (SIGTERM to all, SIGKILL to what lives after the one grace),
// then the pause.
asio::awaitable<void> end_and_pause(os::TreesTargets targets) {
  const auto grace = os::KillSettings{}.trees_grace;
  const executor::StopSettings settings;
  targets.contained.push_back(std::move(targets.set));
  for (os::ProcessSet& set : targets.contained) set.signal(SIGTERM);
  const auto deadline = executor::Clock::now() + grace;
  for (os::ProcessSet& set : targets.contained) {
    const bool gone = co_await executor::wait_gone(set, deadline, settings.probe);
    // Also when every member found has gone: the groups taken get it, for what forked meanwhile.
    if (!gone || !set.contained()) set.signal(SIGKILL);
  }
  const auto killed = executor::Clock::now() + settings.after_kill;
  for (os::ProcessSet& set : targets.contained)
    (void)co_await executor::wait_gone(set, killed, settings.probe);
  asio::steady_timer pause(co_await asio::this_coro::executor, kWipePause);
  co_await pause.async_wait(asio::use_awaitable);
}

// The folders that live actions and services may hold sockets in, with the daemon's own.
std::set<std::string, std::less<>> protected_socket_folders(const db::Db& db) {
  std::set<std::string, std::less<>> names{"zelk_proc"};
  if (auto actions = db.actions.list(std::nullopt))
    for (const auto& action : *actions) names.insert(action.name);
  if (auto services = db.services.list(std::nullopt))
    for (const auto& config : *services) names.insert(config.service.name);
  return names;
}

}  // namespace

RpcResult handle_ping(const Params&, AppState&) { return Json{{"version", kVersion}}; }

RpcResult handle_system_stats(const Params&, AppState& app) {
  const auto host = os::sysmon::system_snapshot();
  const auto services = app.db->services.list(std::nullopt);
  const std::uint64_t service_count = services ? services->size() : 0;
  const JobStats job_stats = app.db->jobs.stats().value_or(JobStats{});
  const auto pids = app.db->jobs.running_pids();
  float managed_cpu = 0;
  std::uint64_t managed_memory = 0;
  if (!pids.empty())
    for (const auto& sample : os::sysmon::sample_processes(pids)) {
      managed_cpu += sample.second.cpu_percent;
      managed_memory += sample.second.memory_bytes;
    }
  return Json{
      {"cpu_percent", figure(host.cpu_percent)},
      {"job_stats", to_result(job_stats)},
      {"managed_cpu_percent", figure(managed_cpu)},
      {"managed_memory_bytes", managed_memory},
      {"memory_total_bytes", host.memory_total_bytes},
      {"memory_used_bytes", host.memory_used_bytes},
      {"network_rx_bytes", host.network_rx_bytes},
      {"network_tx_bytes", host.network_tx_bytes},
      {"process_count", host.process_count},
      {"server_memory_bytes", host.server_memory_bytes},
      {"service_count", service_count},
  };
}

RpcResult handle_system_shutdown(const Params& params, AppState& app) {
  const bool force = params.flag("force");
  log::info(kTarget, force ? "force shutdown requested via RPC" : "graceful shutdown requested via RPC");
  // Without a receiver nothing is stored; the reply is the same.
  app.shutdown_tx.send(force ? ShutdownRequest::Force : ShutdownRequest::Graceful);
  return Json{{"ok", true}};
}

RpcResult handle_system_reboot(const Params&, AppState&) {
  log::info(kTarget, "reboot requested via RPC");
  return Json{{"ok", true}};
}

RpcResult handle_system_prepare_restart(const Params&, AppState& app) {
  return Json{{"ready", true}, {"state_path", utf8_lossy(app.db->path)}};
}

asio::awaitable<RpcResult> handle_system_wipe_all(const Params&, AppState& app) {
  log::warn(kTarget, "system.wipe_all requested — draining, batch-killing all job trees, truncating DB");
  const auto pids = app.db->begin_drain();
  log::info(kTarget, "wipe_all: collected running job PIDs", {{"count", pids.size()}});
  // Every job cgroup of the subtree, also one that a settled job left: the ids start again after
  // the wipe, and a new job must never join an old job's cgroup.
  os::TreesTargets targets = os::trees_processes(pids, os::job_cgroup_ids());
  const std::size_t killed = targets.count;
  co_await asio::co_spawn(app.jobs, end_and_pause(std::move(targets)), asio::use_awaitable);
  log::info(kTarget, "wipe_all: all process trees terminated", {{"killed", killed}});

  auto rows = app.db->wipe_all();
  if (!rows) {
    log::error(kTarget, "system.wipe_all: DB truncation failed", {{"error", rows.error().text()}});
    co_return unexpected(RpcError(rows.error()));
  }
  const auto swept =
      sweep_orphan_sockets(paths::socket_dir(), protected_socket_folders(*app.db), app.socket_path);
  log::info(
      kTarget, "system.wipe_all complete",
      {{"killed", killed}, {"rows", *rows}, {"sockets_swept", swept.removed}, {"sockets_live", swept.live}});
  co_return Json{
      {"ok", true}, {"pids_killed", killed}, {"rows_deleted", *rows}, {"sockets_swept", swept.removed}};
}

RpcResult handle_rpc_discover(const Params&, AppState&) {
  auto document = json::parse_value(openrpc_text());
  if (!document) return unexpected(RpcError::internal(document.error().text()));
  return std::move(*document);
}

SweepReport sweep_orphan_sockets(const fs::path& base,
                                 const std::set<std::string, std::less<>>& protected_names,
                                 const std::string& own_socket) {
  return SocketSweep(protected_names, own_socket).run(base);
}

}  // namespace zelk::rpc
