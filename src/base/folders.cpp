#include "base/folders.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

namespace zelk {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

// Puts the names of `path` before those still to look up, "." and empty ones left out.
void push_names(std::deque<std::string>& names, std::string_view path) {
  std::deque<std::string> front;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (!name.empty() && name != ".") front.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  names.insert(names.begin(), front.begin(), front.end());
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

Result<Resolved, std::string> look_up(std::string_view path, const Lookup& how) {
  std::deque<std::string> names;
  push_names(names, path);
  Resolved out{"/", 0};
  std::string& real = out.path;
  const auto stop = [&](std::string name, int code) {
    names.push_front(std::move(name));
    out.stopped = code;
  };
  if (!path.starts_with('/')) {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (ec) out.stopped = ec.value();
    push_names(names, here.string());
  }
  struct stat st{};
  const auto check = [&](const std::string& at) -> Result<void, std::string> {
    return how.check ? how.check(at, st) : Result<void, std::string>();
  };
  if (::lstat("/", &st) == 0) ZELK_CHECK(check(real));
  int links = 0;
  // `real` never holds a link, so its parent is the folder that ".." names.
  while (!names.empty() && out.stopped == 0) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      real = std::filesystem::path(real).parent_path().string();
      continue;
    }
    const bool file = names.empty() && !how.ends_in_folder;
    const std::string at = joined(real, name);
    if (::lstat(at.c_str(), &st) != 0) {
      if (file) {  // a file still to be made
        real = at;
        break;
      }
      if (errno != ENOENT || !how.make) {
        stop(std::move(name), errno);
        break;
      }
      // Another user may make it first: whatever stands there then is looked at like the rest.
      if ((::mkdir(at.c_str(), kFolderMode) != 0 && errno != EEXIST) || ::lstat(at.c_str(), &st) != 0) {
        stop(std::move(name), errno);
        break;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      ZELK_CHECK(check(at));
      if (++links > kMaxLinks) {
        stop(std::move(name), ELOOP);
        break;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        stop(std::move(name), n < 0 ? errno : ENAMETOOLONG);
        break;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) real = "/";
      push_names(names, target);
      continue;
    }
    if (file) {
      real = at;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      stop(std::move(name), ENOTDIR);
      break;
    }
    ZELK_CHECK(check(at));
    real = at;
  }
  for (const auto& name : names) real = joined(real, name);
  real = std::filesystem::path(real).lexically_normal().string();
  if (real.size() > 1 && real.ends_with('/')) real.pop_back();
  return out;
}

Result<void, int> make_folders(std::string_view path) {
  // Without a check nothing refuses, so the lookup always gives where it got to.
  const auto made = look_up(path, Lookup{.make = true, .ends_in_folder = true, .check = {}});
  if (made->stopped != 0) return unexpected(made->stopped);
  return {};
}

std::optional<std::string> entry_fault(const struct stat& st, uid_t uid) {
  if (st.st_uid != uid && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", which is neither this user (uid " +
           std::to_string(uid) + ") nor root";
  // A link's own mode means nothing; who may change it is a matter of its folder.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return std::string("writable by others and not sticky");
  return std::nullopt;
}

Result<std::string, std::string> prepare_path(const std::string& path, uid_t uid, bool ends_in_folder,
                                              bool make) {
  const auto check = [uid](const std::string& at, const struct stat& st) -> Result<void, std::string> {
    if (auto fault = entry_fault(st, uid))
      return unexpected(std::string(S_ISLNK(st.st_mode) ? "unsafe link " : "unsafe folder ") + at + ": " +
                        *fault);
    return {};
  };
  // A lookup that stops short leaves nothing to check beyond: the path cannot be used, and whoever
  // uses it reports why.
  ZELK_TRY(resolved, look_up(path, Lookup{.make = make, .ends_in_folder = ends_in_folder, .check = check}));
  return resolved.path;
}

}  // namespace zelk
