#include "db/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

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
