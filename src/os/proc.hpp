// Readers of the kernel's process files under /proc: one pread per file into a caller's buffer,
// no streams, and views into that buffer where text is wanted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.hpp"

namespace zelk::os::proc {

// Opens /proc/<pid>/<leaf> read-only and close-on-exec.
Fd open(std::uint32_t pid, const char* leaf);

// Reads from offset 0 with one pread, retried on EINTR; the text read, or nullopt on an error
// (ESRCH once the process behind a kept descriptor has gone).
std::optional<std::string_view> read(int fd, std::span<char> buffer);

// The fields of /proc/<pid>/stat that the system uses. `comm` views into the parsed text.
struct Stat {
  std::string_view comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;     // the process group
  std::uint32_t session = 0;  // the session
  std::uint64_t utime = 0;    // clock ticks
  std::uint64_t stime = 0;
  std::uint64_t num_threads = 0;
  std::uint64_t starttime = 0;  // clock ticks since boot
  std::uint64_t rss_pages = 0;  // the resident set, the same count as the second figure of statm
};

// The name sits in parentheses and may hold spaces and parentheses itself, so the fields start
// after the last ")".
std::optional<Stat> parse_stat(std::string_view text);

// A stat buffer large enough for every field up to the resident set.
inline constexpr std::size_t kStatBuffer = 1024;

// Reads and parses /proc/<pid>/stat into `buffer`, which `comm` then views; nothing once the
// process has gone or when the text does not parse.
std::optional<Stat> read_stat(std::uint32_t pid, std::span<char> buffer);

// One process of a process-table snapshot.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none for the roots of the table (parent 0)
  std::string name;
};

// The identity of a live process for as long as the machine has existed: the boot id and the
// process's start in clock ticks since that boot, as "<boot id>:<ticks>". A process that reuses a
// pid has another. Nothing once the process has gone or when either file cannot be read.
std::optional<std::string> identity(std::uint32_t pid);

// The process name: the kernel's short name, or, when that is cut at its 15-byte limit, the longer
// base name of the command's first argument that it begins. Invalid UTF-8 is replaced.
std::string process_name(std::uint32_t pid, std::string_view comm);

// Every process of the machine at this moment, in the order of the /proc listing.
std::vector<ProcessEntry> process_table();

// Calls `each(pid)` for every numeric entry of /proc.
template <class F>
void for_each_pid(F&& each);

// The direct children of a process from /proc/<pid>/task/*/children, or nullopt when the kernel
// does not offer those files. A process that has gone has no children.
std::optional<std::vector<std::uint32_t>> children(std::uint32_t pid);

}  // namespace zelk::os::proc

// --- implementation of the template ---

#include <dirent.h>

#include "base/text.hpp"

namespace zelk::os::proc {

template <class F>
void for_each_pid(F&& each) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (auto pid = parse_unsigned<std::uint32_t>(entry->d_name)) each(*pid);
  }
  ::closedir(dir);
}

}  // namespace zelk::os::proc
