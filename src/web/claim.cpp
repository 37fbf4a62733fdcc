#include "web/claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "net/socket_probe.hpp"

namespace zelk::web {

namespace {

// An exclusive lock on the socket's folder, held until the descriptor closes; nothing when the
// folder cannot be opened (the bind that follows then fails on its own).
os::Fd lock_folder(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  os::Fd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder)
    while (::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  return folder;
}

ClaimError os_failure(int code) { return {false, os_error(code)}; }

}  // namespace

Result<SocketClaim, ClaimError> SocketClaim::take(const std::string& path) {
  sockaddr_un address{};
  if (path.empty()) return unexpected(os_failure(ENOENT));
  if (path.size() >= sizeof address.sun_path) return unexpected(os_failure(ENAMETOOLONG));
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = make_folders(parent.string()); !made) return unexpected(os_failure(made.error()));
  }

  const os::Fd lock = lock_folder(path);
  const int knock = net::connect_error(path);
  if (knock == 0 || knock == EAGAIN)
    return unexpected(ClaimError{true, fmt::format("another daemon answers on {}", utf8_lossy(path))});
  // Only a socket that nobody answers on is stale; any other file there is someone's, and stays.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return unexpected(os_failure(EEXIST));
    if (::unlink(path.c_str()) != 0) return unexpected(os_failure(errno));
  }

  SocketClaim claim;
  claim.listener_ = os::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!claim.listener_) return unexpected(os_failure(errno));
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(claim.listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return unexpected(os_failure(errno));
  // From here on the file is this claim's, and goes with it on any failure.
  claim.path_ = path;
  claim.file_ = os::Fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // The mode is set before listening, so nobody outside owner and group ever connects.
  if (::chmod(path.c_str(), 0770) != 0 || ::listen(claim.listener_.get(), SOMAXCONN) != 0) {
    const int error = errno;
    claim.release();
    return unexpected(os_failure(error));
  }
  return claim;
}

SocketClaim& SocketClaim::operator=(SocketClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    listener_ = std::move(other.listener_);
    file_ = std::move(other.file_);
  }
  return *this;
}

SocketClaim::~SocketClaim() { release(); }

void SocketClaim::release() {
  if (!file_) return;
  const os::Fd lock = lock_folder(path_);
  struct stat held{}, there{};
  if (::fstat(file_.get(), &held) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
      held.st_dev == there.st_dev && held.st_ino == there.st_ino)
    ::unlink(path_.c_str());
  file_.reset();
}

}  // namespace zelk::web
