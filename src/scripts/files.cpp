#include "scripts/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text.hpp"
#include "os/fd.hpp"

namespace zelk::scripts {

namespace {

Result<void, Errno> write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::string, Errno> read_file(const std::string& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
  if (S_ISDIR(st.st_mode)) return unexpected(EISDIR);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, std::string> read_text(const std::string& path) {
  auto content = read_file(path);
  if (!content) return unexpected(os_error(content.error()));
  if (!is_valid_utf8(*content)) return unexpected(std::string("content is not valid UTF-8"));
  return std::move(*content);
}

namespace {

Result<void, Errno> write_opened(const std::string& path, const std::string& content, int flags) {
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (!fd) return unexpected(errno);
  ZELK_CHECK(write_all(fd.get(), content));
  if (::close(fd.release()) != 0) return unexpected(errno);
  return {};
}

}  // namespace

Result<void, Errno> write_file(const std::string& path, const std::string& content) {
  return write_opened(path, content, O_TRUNC);
}

Result<void, Errno> replace_file(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  // The temporary file is always a new one: a link left in its place leads nowhere.
  ::unlink(temp.c_str());
  if (auto written = write_opened(temp, content, O_EXCL | O_NOFOLLOW); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return unexpected(code);
  }
  return {};
}

Result<void, Errno> move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return unexpected(errno);
  return {};
}

Result<std::vector<std::string>, Errno> folder_names(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return unexpected(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

}  // namespace zelk::scripts
