#include "scripts/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/env.hpp"
#include "base/text.hpp"
#include "scripts/names.hpp"

namespace zelk::scripts {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Where `path` really is: symbolic links resolved in the part that exists, the missing rest
// appended as written. None when an existing part cannot be resolved (a dangling link, a loop, no
// access), since then nobody can tell where it leads.
std::optional<fs::path> real_location(const fs::path& path) {
  fs::path existing = path;
  fs::path missing;
  struct stat st{};
  while (::lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return std::nullopt;
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = existing.parent_path();
  }
  std::error_code ec;
  auto real = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  return missing.empty() ? real : real / missing;
}

// Component by component: `inner` is `outer` or lies below it.
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last component of a trailing "/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::string user_scripts_dir() { return env::get_utf8("HOME").value_or("/tmp") + "/zelk/cfg/proc"; }

std::optional<std::string> examples_dir() {
  if (auto dir = env::get_utf8("ZELK_PROC_EXAMPLES_DIR"); dir && is_folder(*dir)) return *dir;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (auto dir = exe.parent_path();; dir = dir.parent_path()) {
    auto candidate = dir / "examples" / "rhai";
    if (is_folder(candidate)) return candidate.string();
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

namespace {

// A relative path that stays below its root as written.
bool plain_relative(std::string_view rel_path) {
  return rel_path.find("..") == std::string_view::npos && !rel_path.starts_with('/') && !has_nul(rel_path);
}

}  // namespace

std::optional<std::string> reachable_under(const std::string& root, std::string_view rel_path) {
  if (auto inside = resolve_under(root, rel_path)) return inside;
  const fs::path rel(rel_path);
  if (!plain_relative(rel_path) || !is_script_name(rel.filename().string())) return std::nullopt;
  return (fs::path(root) / rel).string();
}

std::optional<std::string> resolve_under(const std::string& root, std::string_view rel_path, LastLink last) {
  if (!plain_relative(rel_path)) return std::nullopt;
  const fs::path joined = fs::path(root) / fs::path(rel_path);
  const auto real_root = real_location(fs::path(root).lexically_normal());
  if (!real_root) return std::nullopt;

  auto target = joined.lexically_normal();
  if (target.filename().empty()) target = target.parent_path();  // a trailing "/"
  std::optional<fs::path> real;
  if (last == LastLink::Keep && !names_root(rel_path)) {
    real = real_location(target.parent_path());
    if (real) *real /= target.filename();
  } else {
    real = real_location(target);
  }
  if (!real || !within(*real_root, *real)) return std::nullopt;
  // A link's own path, so that "link/." cannot stand for what the link points to.
  return last == LastLink::Keep ? target.string() : joined.string();
}

bool names_root(std::string_view rel_path) {
  auto normal = fs::path(rel_path).lexically_normal();
  return normal.empty() || normal == ".";
}

}  // namespace zelk::scripts
