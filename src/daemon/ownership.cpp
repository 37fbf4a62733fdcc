/*
 * Compares the owner of the file that a path leads to, links followed, with the expected uid; a
 * failed stat passes.
 */
#include "daemon/ownership.hpp"

namespace zelk::daemon {

Result<void, std::string> check_file_owner(const std::string& path, uid_t uid) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != uid)
    return unexpected("unsafe database file " + path + ": owned by uid " + std::to_string(st.st_uid) +
                      ", not by this user (uid " + std::to_string(uid) + ")");
  return {};
}

}  // namespace zelk::daemon
