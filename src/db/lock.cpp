#include "db/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/folders.hpp"
#include "base/text.hpp"

namespace zelk::db {

Result<DbLock, std::string> lock_database(const std::string& db_path) {
  const auto parent = std::filesystem::path(db_path).parent_path();
  if (!parent.empty()) {
    if (auto made = make_folders(parent.string()); !made)
      return unexpected(fmt::format("{}: {}", utf8_lossy(parent.string()), os_error(made.error())));
  }
  const std::string path = db_path + ".lock";
  os::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return unexpected(fmt::format("{}: {}", utf8_lossy(path), os_error(errno)));
  // Checked like the database: a lock file that another user made is theirs to hold, and holding
  // it would keep this daemon from its own store.
  struct stat st{};
  if (::fstat(file.get(), &st) != 0)
    return unexpected(fmt::format("{}: {}", utf8_lossy(path), os_error(errno)));
  if (st.st_uid != ::geteuid())
    return unexpected(fmt::format("unsafe lock file {}: owned by uid {}, not by this user (uid {})",
                                  utf8_lossy(path), st.st_uid, ::geteuid()));
  // flock, not a record lock: it belongs to this open file, so no other descriptor that this
  // process opens on the file, now or later, can drop it.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return unexpected(fmt::format("database {} is in use by another daemon", utf8_lossy(db_path)));
    return unexpected(fmt::format("{}: {}", utf8_lossy(path), os_error(errno)));
  }
  return DbLock(std::move(file));
}

}  // namespace zelk::db
