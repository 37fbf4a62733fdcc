// The owner of one file descriptor: closed when the owner goes, never shared by copying.
#pragma once

#include <utility>

namespace zelk::os {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // A second descriptor of the same open file, close-on-exec; invalid on failure (errno is kept).
  Fd duplicate() const;

 private:
  int fd_ = -1;
};

// The lowest number of the margin below the soft descriptor limit (a sixteenth of it, at most 32)
// that work which grows with its callers leaves to the daemon's own calls: a job's start fails
// rather than take one (`Command::leave_margin`), and the process monitor and the log writer keep
// none open. The largest int when the limit is unbounded.
int margin_start();

}  // namespace zelk::os
