// The script scanner: keeps the actions of the context "startup" in step with the ".rhai" files
// under the user's scripts folder. Every folder keeps a ".meta" index of what the previous scan saw,
// so each scan can tell added, changed, unchanged and removed scripts apart; names are moved to
// lower snake case on the way. A folder linked in from outside the scripts folder is only read:
// its names stay, and its index is kept in the root's ".meta.linked" folder. Scans take a
// process-wide lock, so they run one at a time whoever starts them; they block on the disk and
// belong on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "records/action_spec.hpp"
#include "scripts/files.hpp"

namespace zelk::scripts {

struct ScannerSettings {
  std::chrono::milliseconds period{5000};
};

class Scanner {
 public:
  // Scans `root`, by default the user's scripts folder as the environment gives it now.
  explicit Scanner(std::shared_ptr<db::Db> db, std::string root = {});

  const std::string& root() const { return root_; }

  // Scans the whole tree now, on the calling thread.
  void scan_now() const;
  // Scans one folder, then its sub-folders depth-first; `rel_prefix` is its path under the root
  // ("" for the root). Every failure is logged and none stops the scan.
  void scan_dir(const std::string& dir, const std::string& rel_prefix) const;

  // Removes every action of the context whose name starts with `prefix`.
  void delete_actions_with_prefix(const std::string& prefix) const;

 private:
  // `inside` holds the folders being scanned, from the root down, so that a link back to one of
  // them is not followed again. Nothing whose real path lies outside `real_root` (the root with
  // its links resolved) is renamed, created or removed.
  void scan_folder(const std::string& dir, const std::string& rel_prefix, std::vector<FolderId>& inside,
                   const std::string& real_root) const;
  void register_action(const std::string& path, const std::string& action, std::string_view failure) const;

  std::shared_ptr<db::Db> db_;
  std::string root_;
  mutable std::string refusal_;  // why the last scan was refused, under the scan lock
};

// The action of a script file: "zelk_do" with the file's canonical path, run as "exec", with an
// interval schedule when the header gives one and does not disable it. None when the file cannot be
// read as UTF-8 text, which is logged.
std::optional<ActionSpec> build_script_action(const std::string& path, const std::string& action_name);

// The background scanner: creates the root, then scans it on the blocking pool at once and every
// period. A late scan is followed by the missed ones without a pause. Ends only when cancelled.
boost::asio::awaitable<void> run(std::shared_ptr<Scanner> scanner, boost::asio::thread_pool& blocking,
                                 ScannerSettings settings = {});

}  // namespace zelk::scripts
