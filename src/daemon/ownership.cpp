#include "daemon/ownership.hpp"

#include "base/folders.hpp"

namespace zelk::daemon {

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

Result<void, std::string> check_file_owner(const std::string& path, uid_t uid) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != uid)
    return unexpected("unsafe database file " + path + ": owned by uid " + std::to_string(st.st_uid) +
                      ", not by this user (uid " + std::to_string(uid) + ")");
  return {};
}

}  // namespace zelk::daemon
