// Descriptors under a limit of the test's own: the margin the daemon keeps for its own calls, and
// a count of what this process holds open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "os/fd.hpp"

namespace zelk::testing {

// A soft descriptor limit of 256 with every number below its margin (`margin_start`) taken, so
// that the next descriptor opened lies in the margin; the limit and the numbers are given back
// when it goes.
struct FilledToTheMargin {
  rlimit old{};
  std::vector<os::Fd> taken;

  FilledToTheMargin() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      os::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd || fd.get() >= os::margin_start()) break;
      taken.push_back(std::move(fd));
    }
  }
  ~FilledToTheMargin() {
    taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

// How many descriptors this process has open.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace zelk::testing
