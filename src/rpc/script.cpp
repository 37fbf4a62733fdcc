#include "rpc/script.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/folders.hpp"
#include "base/text.hpp"
#include "scripts/files.hpp"
#include "scripts/meta_index.hpp"
#include "scripts/names.hpp"
#include "scripts/paths.hpp"
#include "scripts/scanner.hpp"

namespace zelk::rpc {

namespace fs = std::filesystem;
using scripts::LastLink;

namespace {

constexpr std::string_view kExample = "example";
constexpr std::string_view kUser = "user";

RpcError invalid_path() { return RpcError::invalid_params("invalid path"); }
RpcError read_only() { return RpcError::invalid_params("example scripts are read-only"); }
RpcError fs_error(int code) { return RpcError::internal(os_error(code)); }

Result<std::string, RpcError> rel_path_param(const Params& params) {
  auto rel_path = params.string("rel_path");
  if (!rel_path) return unexpected(RpcError::invalid_params("missing 'rel_path'"));
  return std::move(*rel_path);
}

bool is_example(const Params& params) { return params.string("source") == kExample; }

// The file a request names in the source it selects; only "example" selects the examples.
Result<std::string, RpcError> resolve(const Params& params, const std::string& rel_path, LastLink last) {
  const auto root = is_example(params) ? scripts::examples_dir() : scripts::user_scripts_dir();
  if (!root) return unexpected(invalid_path());
  auto path = scripts::resolve_under(*root, rel_path, last);
  if (!path) return unexpected(invalid_path());
  return std::move(*path);
}

// What the user's scripts hold runs as this user, so a script is read or run only while every
// folder on the way to it is safe as the scanner requires: the scripts folder and the way to it
// (`prepare_path`), and each folder below it that leads to the script (`entry_fault`).
Result<void, RpcError> safe_way(const std::string& root, std::string_view rel_path) {
  const uid_t uid = ::geteuid();
  if (auto safe = prepare_path(root, uid, true, false); !safe)
    return unexpected(RpcError::invalid_params(std::move(safe).error()));
  std::string dir = root;
  for (std::size_t slash = rel_path.find('/'); slash != std::string_view::npos; slash = rel_path.find('/')) {
    dir += '/';
    dir += rel_path.substr(0, slash);
    rel_path.remove_prefix(slash + 1);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) break;  // reading the script then fails as it would
    if (auto fault = entry_fault(st, uid))
      return unexpected(
          RpcError::invalid_params(fmt::format("unsafe folder {}: {}", utf8_lossy(dir), *fault)));
  }
  return {};
}

// The same for reading and running: a script of a folder linked in from elsewhere is reached under
// the name that the listing gives it, while writes stay inside the root.
Result<std::string, RpcError> reach(const Params& params, const std::string& rel_path) {
  const auto root = is_example(params) ? scripts::examples_dir() : scripts::user_scripts_dir();
  if (!root) return unexpected(invalid_path());
  auto path = scripts::reachable_under(*root, rel_path);
  if (!path) return unexpected(invalid_path());
  if (!is_example(params)) ZELK_CHECK(safe_way(*root, rel_path));
  return std::move(*path);
}

// Appends the scripts and folders below `dir`, folders before their content. `inside` holds the
// folders on the way down, so a link back to one of them is listed but not entered.
void list_scripts_recursive(const std::string& dir, const std::string& prefix, std::string_view source,
                            std::vector<scripts::FolderId>& inside, Json& out) {
  auto names = scripts::folder_names(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (name == scripts::kMetaName || (prefix.empty() && name == scripts::kLinkedIndexesName)) continue;
    const auto rel_path = prefix.empty() ? name : prefix + "/" + name;
    const auto path = dir + "/" + name;
    if (const auto id = scripts::folder_id(path)) {
      out.push_back(Json{{"kind", "dir"}, {"name", name}, {"rel_path", rel_path}, {"source", source}});
      if (std::find(inside.begin(), inside.end(), *id) != inside.end()) continue;
      inside.push_back(*id);
      list_scripts_recursive(path, rel_path, source, inside, out);
      inside.pop_back();
    } else if (scripts::is_script_name(name)) {
      out.push_back(Json{{"action_name", scripts::script_action_name(rel_path)},
                         {"kind", "file"},
                         {"name", name},
                         {"rel_path", rel_path},
                         {"source", source}});
    }
  }
}

void list_root(const std::string& root, std::string_view source, Json& out) {
  std::vector<scripts::FolderId> inside;
  if (const auto id = scripts::folder_id(root)) inside.push_back(*id);
  list_scripts_recursive(root, "", source, inside, out);
}

void scan(AppState& app) { scripts::Scanner(app.db).scan_now(); }

}  // namespace

RpcResult handle_script_list(const Params&, AppState&) {
  Json list = Json::array();
  list_root(scripts::user_scripts_dir(), kUser, list);
  if (const auto examples = scripts::examples_dir()) list_root(*examples, kExample, list);
  return Json{{"scripts", std::move(list)}};
}

RpcResult handle_script_get(const Params& params, AppState&) {
  ZELK_TRY(rel_path, rel_path_param(params));
  ZELK_TRY(path, reach(params, rel_path));
  auto content = scripts::read_text(path);
  if (!content) return unexpected(RpcError::internal(content.error()));
  return Json{{"content", std::move(*content)},
              {"rel_path", rel_path},
              {"source", params.string_or("source", kUser)}};
}

RpcResult handle_script_set(const Params& params, AppState& app) {
  if (is_example(params)) return unexpected(read_only());
  ZELK_TRY(rel_path, rel_path_param(params));
  auto content = params.string("content");
  if (!content) return unexpected(RpcError::invalid_params("missing 'content'"));
  ZELK_TRY(path, resolve(params, rel_path, LastLink::Follow));

  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return unexpected(fs_error(ec.value()));
  if (auto written = scripts::write_file(path, *content); !written)
    return unexpected(fs_error(written.error()));
  scan(app);
  return Json{{"ok", true}};
}

RpcResult handle_script_delete(const Params& params, AppState& app) {
  if (is_example(params)) return unexpected(read_only());
  ZELK_TRY(rel_path, rel_path_param(params));
  if (scripts::names_root(rel_path)) return unexpected(invalid_path());
  ZELK_TRY(path, resolve(params, rel_path, LastLink::Keep));

  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(fs_error(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return unexpected(fs_error(ec.value()));
  } else if (::unlink(path.c_str()) != 0) {
    return unexpected(fs_error(errno));  // a link goes, never what it points to
  }
  scan(app);
  return Json{{"ok", true}};
}

RpcResult handle_script_run(const Params& params, AppState& app) {
  ZELK_TRY(rel_path, rel_path_param(params));
  ZELK_TRY(path, reach(params, rel_path));

  Job job;
  job.context_name = "scripts";
  job.action = scripts::script_action_name(rel_path);
  job.description = "Run: " + rel_path;
  job.script = "zelk_do " + path;
  job.spec.name = job.action;
  job.spec.script = job.script;
  job.spec.interpreter = Interpreter::Exec;
  job.tags = {"manual", "script"};
  job.created_at = now_ms();
  ZELK_TRY(id, app.db->jobs.save(job));
  return Json{{"job_id", id}, {"ok", true}};
}

RpcResult handle_script_scan(const Params&, AppState& app) {
  scan(app);
  return Json{{"ok", true}};
}

}  // namespace zelk::rpc
