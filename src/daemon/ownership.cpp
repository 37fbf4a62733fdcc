#include "daemon/ownership.hpp"

#include <filesystem>
#include <vector>

#include "base/text.hpp"

namespace zelk::daemon {

namespace fs = std::filesystem;

namespace {

// `path` and each of its ancestors up to the root, the last one first.
std::vector<fs::path> chain(const fs::path& path) {
  std::vector<fs::path> out;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    out.push_back(at);
    if (at == at.root_path()) break;
  }
  return out;
}

Result<void, std::string> check_folder(const fs::path& folder, uid_t uid) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return {};  // missing: the daemon makes it
  if (auto fault = folder_fault(st, uid))
    return unexpected("unsafe folder " + folder.string() + ": " + *fault);
  return {};
}

}  // namespace

std::optional<std::string> folder_fault(const struct stat& st, uid_t uid) {
  if (st.st_uid != uid && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", which is neither this user (uid " +
           std::to_string(uid) + ") nor root";
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return std::string("writable by others and not sticky");
  return std::nullopt;
}

Result<void, std::string> check_folders_to(const std::string& path, uid_t uid, bool inclusive) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return unexpected("cannot check the folders to " + path + ": " + os_error(ec.value()));
  auto folders = chain(inclusive ? absolute : absolute.parent_path());
  // Where a link leads, the folders on the way to its target count too.
  for (const auto& folder : std::vector(folders)) {
    const auto real = fs::canonical(folder, ec);
    if (ec) continue;
    if (real != folder) {
      auto more = chain(real);
      folders.insert(folders.end(), more.begin(), more.end());
    }
    break;  // the deepest folder that exists: its real chain holds the others
  }
  for (const auto& folder : folders) ZELK_CHECK(check_folder(folder, uid));
  return {};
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
