#include "scripts/scanner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/runtime.hpp"
#include "scripts/file_hash.hpp"
#include "scripts/meta_index.hpp"
#include "scripts/names.hpp"
#include "scripts/paths.hpp"

namespace zelk::scripts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::script_scanner";
constexpr std::string_view kGit = ".git";  // a repository's inside is not ours to rename
const std::string kContext(kActionContext);

// Every scan, whoever starts it, holds this: two scans of one tree would race on its renames, its
// index files and its actions.
std::mutex& scan_lock() {
  static std::mutex lock;
  return lock;
}

// Names a move must never take: the index file, its temporary and the folder of linked indexes.
bool reserved(std::string_view name) {
  return name == kMetaName || name == ".meta.tmp" || name == kLinkedIndexesName;
}

// The real path of `path`, links followed; empty when it cannot be resolved (a dangling link).
std::string real_path(const std::string& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return ec ? std::string() : real.string();
}

// Whether a real path lies in the scripts folder whose real path is `root`.
bool within(const std::string& real, const std::string& root) {
  return !real.empty() && !root.empty() &&
         (real == root || (real.starts_with(root) && (root.back() == '/' || real[root.size()] == '/')));
}

// Where the index of a linked-in folder is kept: one file in the root's folder of linked indexes,
// named after the folder's path under the root with "%" and "/" escaped.
std::string linked_index_path(const std::string& root, const std::string& rel_path) {
  std::string name;
  for (const char c : rel_path) {
    if (c == '%')
      name += "%25";
    else if (c == '/')
      name += "%2F";
    else
      name += c;
  }
  return root + "/" + std::string(kLinkedIndexesName) + "/" + name;
}

// Makes the folder of linked indexes when missing (owner only) and says why it cannot hold them:
// it must be a folder itself, no link that would lead the writes elsewhere, and as safe as the
// daemon's own folders.
std::optional<std::string> linked_indexes_fault(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  return entry_fault(st, ::geteuid());
}

std::string join_rel(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

struct Present {
  bool dir = false;
  std::string hash;
};

struct SubFolder {
  std::string name;
  std::string path;
  FolderId id;
};

}  // namespace

Scanner::Scanner(std::shared_ptr<db::Db> db, std::string root)
    : db_(std::move(db)), root_(root.empty() ? user_scripts_dir() : std::move(root)) {}

void Scanner::scan_now() const { scan_dir(root_, ""); }

void Scanner::scan_dir(const std::string& dir, const std::string& rel_prefix) const {
  std::lock_guard hold(scan_lock());
  // What the scripts folder holds runs as this user: a folder that another user can change, on the
  // way to it or in it, is not scanned. A refusal is logged when it first comes, not every scan.
  std::string refusal;
  if (auto safe = prepare_path(root_, ::geteuid(), true, false); !safe) refusal = std::move(safe).error();
  if (refusal != refusal_ && !refusal.empty())
    log::warn(kTarget, "script_scanner: not scanning an unsafe folder", {{"error", refusal}});
  refusal_ = refusal;
  if (!refusal.empty()) return;
  std::vector<FolderId> inside;
  scan_folder(dir, rel_prefix, inside, real_path(root_));
}

void Scanner::scan_folder(const std::string& dir, const std::string& rel_prefix,
                          std::vector<FolderId>& inside, const std::string& real_root) const {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    log::debug(kTarget, "script_scanner: directory does not exist, skipping", {{"dir", dir}});
    return;
  }
  auto names = folder_names(dir);
  if (!names) {
    log::error(kTarget, "script_scanner: failed to read dir",
               {{"dir", dir}, {"error", os_error(names.error())}});
    return;
  }
  if (auto fault = entry_fault(st, ::geteuid())) {
    log::warn(kTarget, "script_scanner: not scanning an unsafe folder", {{"dir", dir}, {"error", *fault}});
    return;
  }
  inside.push_back(FolderId{st.st_dev, st.st_ino});
  // A folder linked in from elsewhere (a project's tree, say) is read, never changed: its entries
  // keep their names and its index lives in the scripts folder.
  const std::string real_dir = real_path(dir);
  const bool ours = within(real_dir, real_root);

  std::map<std::string, Present> present;
  std::vector<SubFolder> subfolders;
  for (auto& name : *names) {
    if (name == kMetaName || name == kGit || (name == kLinkedIndexesName && real_dir == real_root)) continue;
    if (auto snake = snake_case_name(name);
        snake != name && ours && within(real_path(dir + "/" + name), real_root)) {
      const auto from = dir + "/" + name;
      const auto to = dir + "/" + snake;
      auto moved = reserved(snake) ? Result<void, Errno>(unexpected(EEXIST)) : move_no_replace(from, to);
      if (!moved) {
        log::warn(kTarget, "script_scanner: rename failed",
                  {{"from", from}, {"to", to}, {"error", os_error(moved.error())}});
        continue;
      }
      log::info(kTarget, "script_scanner: renamed to snake_case", {{"from", name}, {"to", snake}});
      name = std::move(snake);
    }
    auto path = dir + "/" + name;
    struct stat entry{};
    if (::stat(path.c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      present[name] = Present{true, {}};
      subfolders.push_back(SubFolder{name, std::move(path), FolderId{entry.st_dev, entry.st_ino}});
    } else if (S_ISREG(entry.st_mode) && is_script_name(name)) {
      present[name] = Present{false, file_hash(path)};
    }
  }

  const auto meta_path = ours ? dir + "/" + std::string(kMetaName) : linked_index_path(real_root, rel_prefix);
  const auto old_text = read_file(meta_path);
  const auto previous = old_text ? index_from_text(meta_path, *old_text) : MetaIndex{};
  MetaIndex next;

  for (const auto& [name, now] : present) {
    const auto rel_path = join_rel(rel_prefix, name);
    if (now.dir) {
      next.emplace(name, MetaEntry{{}, name, "dir", rel_path, "", ""});
      continue;
    }
    const auto action = script_action_name(rel_path);
    const auto path = dir + "/" + name;
    const auto before = previous.find(name);
    if (before == previous.end()) {
      log::info(kTarget, "script_scanner: added file", {{"rel_path", rel_path}, {"action", action}});
      register_action(path, action, "script_scanner: failed to create action");
    } else if (before->second.hash != now.hash) {
      log::info(kTarget, "script_scanner: modified file", {{"rel_path", rel_path}, {"action", action}});
      register_action(path, action, "script_scanner: failed to update action");
    } else if (auto stored = db_->actions.get(kContext, action); stored && !*stored) {
      log::info(kTarget, "script_scanner: action missing from DB, re-registering",
                {{"rel_path", rel_path}, {"action", action}});
      register_action(path, action, "script_scanner: failed to re-register action");
    } else {
      log::debug(kTarget, "script_scanner: unchanged", {{"rel_path", rel_path}});
    }
    next.emplace(name, MetaEntry{{}, name, "file", rel_path, now.hash, action});
  }

  for (const auto& [name, entry] : previous) {
    if (present.contains(name)) continue;
    if (entry.kind == "dir") {
      auto prefix = kContext + "." + join_rel(rel_prefix, name) + ".";
      std::replace(prefix.begin() + static_cast<std::ptrdiff_t>(kContext.size()), prefix.end(), '/', '.');
      log::info(kTarget, "script_scanner: deleted dir, removing subtree actions", {{"prefix", prefix}});
      delete_actions_with_prefix(prefix);
    } else if (entry.kind == "file" && !entry.action_name.empty()) {
      log::info(kTarget, "script_scanner: deleted file, removing action", {{"action", entry.action_name}});
      if (auto removed = db_->actions.remove(kContext, entry.action_name); !removed)
        log::debug(kTarget, "script_scanner: action delete (may not exist)",
                   {{"action", entry.action_name}, {"error", removed.error().text()}});
    }
  }

  // An unchanged index is left as it is: the file already says all of this.
  if (!old_text || *old_text != format_meta_index(next)) {
    const auto fault = ours ? std::nullopt : linked_indexes_fault(fs::path(meta_path).parent_path().string());
    if (fault)
      log::warn(kTarget, "script_scanner: failed to write .meta", {{"path", meta_path}, {"error", *fault}});
    else
      write_meta_index(meta_path, next);
  }

  for (const auto& sub : subfolders) {
    if (std::find(inside.begin(), inside.end(), sub.id) != inside.end()) {
      log::debug(kTarget, "script_scanner: folder already being scanned, not entering", {{"dir", sub.path}});
      continue;
    }
    scan_folder(sub.path, join_rel(rel_prefix, sub.name), inside, real_root);
  }
  inside.pop_back();
}

void Scanner::register_action(const std::string& path, const std::string& action,
                              std::string_view failure) const {
  const auto spec = build_script_action(path, action);
  if (!spec) return;
  if (auto stored = db_->actions.upsert(kContext, *spec); !stored)
    log::error(kTarget, failure, {{"action", action}, {"error", stored.error().text()}});
}

void Scanner::delete_actions_with_prefix(const std::string& prefix) const {
  auto actions = db_->actions.list(kContext);
  if (!actions) {
    log::error(kTarget, "script_scanner: failed to list actions for prefix delete",
               {{"error", actions.error().text()}});
    return;
  }
  for (const auto& action : *actions) {
    if (!action.name.starts_with(prefix)) continue;
    if (auto removed = db_->actions.remove(kContext, action.name); !removed)
      log::debug(kTarget, "script_scanner: action delete",
                 {{"action", action.name}, {"error", removed.error().text()}});
  }
}

std::optional<ActionSpec> build_script_action(const std::string& path, const std::string& action_name) {
  auto text = read_text(path);
  if (!text) {
    log::error(kTarget, "script_scanner: failed to read file", {{"file", path}, {"error", text.error()}});
    return std::nullopt;
  }
  const auto header = parse_script_header(*text);
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);

  ActionSpec spec;
  spec.name = action_name;
  spec.script = "zelk_do " + (ec ? path : canonical.string());
  spec.interpreter = Interpreter::Exec;
  if (header.interval_minutes && !header.disabled) {
    SchedulePolicy schedule;
    schedule.interval_ms = interval_ms(*header.interval_minutes);
    spec.schedule_policy = std::move(schedule);
  }
  return spec;
}

asio::awaitable<void> run(std::shared_ptr<Scanner> scanner, asio::thread_pool& blocking,
                          ScannerSettings settings) {
  const auto started = "script_scanner: started, watching " + scanner->root();
  log::info(kTarget, started);

  // Made as the daemon makes its own folders, each folder on the way checked.
  auto create_root = [root = scanner->root()] {
    auto made = prepare_path(root, ::geteuid(), true, true);
    return made ? std::string() : std::move(made).error();
  };
  const auto created = co_await net::run_blocking(blocking, create_root);
  if (!created.empty()) log::warn(kTarget, "script_scanner: could not create cfg root", {{"error", created}});

  // A scan that ends abnormally is dropped; the next tick scans again.
  auto scan = [scanner] {
    try {
      scanner->scan_now();
    } catch (...) {
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Each deadline follows the previous one, not the end of the scan, so late ticks come at once.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await net::run_blocking(blocking, scan);
    next += settings.period;
  }
}

}  // namespace zelk::scripts
