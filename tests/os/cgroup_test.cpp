// Finding the cgroup2 mount and the daemon's own cgroup in the kernel's texts.
#include "os/cgroup.hpp"

#include <gtest/gtest.h>

namespace zelk::os {
namespace {

TEST(Cgroup, FindsTheUnifiedMountWhereverItSits) {
  struct Case {
    const char* mountinfo;
    std::optional<std::string> mount;
  };
  const Case cases[] = {
      // A hybrid layout: version 1 controllers, and the unified one in a folder below them.
      {"36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified"},
      // Optional fields before the separator, and an escaped space in the mount point.
      {"30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup"},
      {"30 25 0:26 / /mnt/my\\040cgroups rw - cgroup2 none rw\n", "/mnt/my cgroups"},
      // Version 1 only, or a source named like the type: none.
      {"40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup2 rw,memory\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup2_mount(c.mountinfo), c.mount) << c.mountinfo;
}

TEST(Cgroup, ReadsTheUnifiedLineOfAProcessesCgroups) {
  EXPECT_EQ(unified_cgroup("9:name=systemd:/\n4:memory:/x/y\n0::/\n"), "/");
  EXPECT_EQ(unified_cgroup("0::/user.slice/session-2.scope\n"), "/user.slice/session-2.scope");
  EXPECT_EQ(unified_cgroup("4:memory:/x\n"), std::nullopt);
  EXPECT_EQ(unified_cgroup("10::/x\n"), std::nullopt);
}

}  // namespace
}  // namespace zelk::os
