/*
 * Keeps each job's processes in a cgroup of their own, so that they can be listed, watched and
 * killed together. contain_jobs must run first: it finds the daemon's own cgroup2, makes a folder
 * below it and stores that folder in one process-wide record. The other functions work relative to
 * its descriptor, and while it is unset they fail or find nothing. Job folders are named by job
 * id, so they can be found again from the directory listing alone.
 */
#include "os/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zelk::os {

namespace {

// Set once at start-up, read by every thread after.
struct Subtree {
  std::string folder;
  Fd dir;
};

Subtree& subtree() {
  static Subtree s;
  return s;
}

std::string job_name(std::uint32_t job_id) { return fmt::format("job-{}", job_id); }

// The whole of a small file: one read, retried on EINTR.
std::optional<std::string> read_small(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error discards what was read so far, so a caller never parses half a file.
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Makes a single successful write, since a control file takes its value in one call; a short write
// counts as failure. The file is not created when it is missing.
bool write_small(int dir, const char* name, std::string_view text) {
  Fd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  ssize_t n;
  while ((n = ::write(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(text.size());
}

// Undoes the octal escapes ("\040" for a space) of a mountinfo field.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound leaves three characters to read after the backslash. "\040" gives the value 32, a
    // space, and i skips the three digits; a backslash without three octal digits is kept as it
    // is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The views point into the caller's line and last no longer than it does. Runs of spaces count as
// one separator.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// FNV-1a: stable across builds and runs, which is all a folder name asks of it.
std::uint64_t name_hash(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

// The number of optional fields varies, so the type is found by the "-" before it. In "30 23 0:26
// / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the dash is field 7, the type field 8, and
// field 4 is the result.
std::optional<std::string> cgroup2_mount(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    const auto nl = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    const auto fields = fields_of(line);
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, options
    for (std::size_t i = 6; i + 1 < fields.size(); ++i)
      if (fields[i] == "-") {
        if (fields[i + 1] == "cgroup2" && fields.size() > 4) return unescape(fields[4]);
        break;
      }
  }
  return std::nullopt;
}

std::optional<std::string> unified_cgroup(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The cgroup2 entry has id 0 and no controllers: "0::/a/b" gives "/a/b". Lines of version 1
    // hierarchies are passed over.
    if (line.starts_with("0::") && line.size() > 3 && line[3] == '/') return std::string(line.substr(3));
  }
  return std::nullopt;
}

Containment contain_jobs(std::string_view key) {
  const auto unavailable = [](std::string reason) { return Containment{{}, std::move(reason)}; };
  const Fd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto mountinfo = proc ? read_small(proc.get(), "mountinfo") : std::nullopt;
  const auto mount = mountinfo ? cgroup2_mount(*mountinfo) : std::nullopt;
  if (!mount) return unavailable("no cgroup2 file system is mounted");
  const auto self = proc ? read_small(proc.get(), "cgroup") : std::nullopt;
  const auto own = self ? unified_cgroup(*self) : std::nullopt;
  if (!own) return unavailable("the daemon's own cgroup2 is unknown");
  // At the root the path is left out, so that no trailing slash gets into the folder name.
  const std::string parent = *mount + (*own == "/" ? "" : *own);
  const Fd parent_dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_dir) return unavailable(fmt::format("{}: {}", parent, std::strerror(errno)));
  // A child moves from the daemon's cgroup into its job's: both sit below this one, whose
  // cgroup.procs the daemon must be let write.
  if (::faccessat(parent_dir.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0)
    return unavailable(fmt::format("{}: {}", parent, std::strerror(errno)));
  // The same key gives the same folder after a restart, which is why EEXIST is accepted below and
  // job folders left by an earlier run are found again.
  const std::string name = fmt::format("zelk_proc_server-{:016x}", name_hash(key));
  if (::mkdirat(parent_dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
    return unavailable(fmt::format("{}/{}: {}", parent, name, std::strerror(errno)));
  Fd dir(::openat(parent_dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unavailable(fmt::format("{}/{}: {}", parent, name, std::strerror(errno)));
  // Without cgroup.kill (before Linux 5.14) a stop could not reach what forks meanwhile.
  if (::faccessat(dir.get(), "cgroup.kill", W_OK, AT_EACCESS) != 0 ||
      ::faccessat(dir.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0)
    return unavailable(fmt::format("{}/{}: no writable cgroup.kill", parent, name));
  // Stored only after all checks have passed; job_cgroups() therefore stays false after a failed
  // first call.
  Subtree& s = subtree();
  s.folder = parent + "/" + name;
  s.dir = std::move(dir);
  return Containment{s.folder, {}};
}

bool job_cgroups() { return subtree().dir.valid(); }

// An existing folder is reused. On failure the result is empty and errno tells why, ENOTSUP when
// contain_jobs has set nothing up.
JobCgroup JobCgroup::make(std::uint32_t job_id) {
  const Subtree& s = subtree();
  if (!s.dir) {
    errno = ENOTSUP;
    return {};
  }
  const std::string name = job_name(job_id);
  if (::mkdirat(s.dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return open(job_id);
}

JobCgroup JobCgroup::open(std::uint32_t job_id) {
  const Subtree& s = subtree();
  if (!s.dir) return {};
  Fd dir(::openat(s.dir.get(), job_name(job_id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  return JobCgroup(std::move(dir), job_id);
}

Fd JobCgroup::procs() const { return Fd(::openat(dir_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC)); }

// "1201\n1202\n" gives 1201 and 1202. A 0, which the kernel shows for a process outside the
// reader's PID namespace, is left out. An unreadable file gives an empty list, so emptiness is
// better asked of populated().
std::vector<std::uint32_t> JobCgroup::members() const {
  std::vector<std::uint32_t> pids;
  const auto text = read_small(dir_.get(), "cgroup.procs");
  if (!text) return pids;
  const char* at = text->data();
  const char* end = at + text->size();
  while (at < end) {
    std::uint32_t pid = 0;
    const auto [next, ec] = std::from_chars(at, end, pid);
    if (ec == std::errc() && pid != 0) pids.push_back(pid);
    at = next;
    while (at < end && (*at < '0' || *at > '9')) ++at;
  }
  return pids;
}

bool JobCgroup::populated() const {
  const auto text = read_small(dir_.get(), "cgroup.events");
  // When the state cannot be read the group counts as occupied, so that nobody takes it for
  // finished.
  if (!text) return true;
  const auto at = text->find("populated ");
  return at == std::string::npos || text->compare(at + 10, 1, "0") != 0;
}

// The kernel kills the whole group below this folder at once, including children forked meanwhile.
bool JobCgroup::kill() const { return write_small(dir_.get(), "cgroup.kill", "1"); }

// The kernel refuses to remove a group that still holds processes, so this returns false until
// they are gone.
bool JobCgroup::remove() const {
  const Subtree& s = subtree();
  return s.dir && ::unlinkat(s.dir.get(), job_name(job_id_).c_str(), AT_REMOVEDIR) == 0;
}

Fd JobCgroup::watch() const { return Fd(::openat(dir_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC)); }

// Reading from the start rearms the change notification on the descriptor; the content itself is
// dropped. Without it a poll would keep reporting the same change.
void JobCgroup::drain(int watch) {
  char buffer[256];
  while (::pread(watch, buffer, sizeof buffer, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::uint32_t> job_cgroup_ids() {
  std::vector<std::uint32_t> ids;
  const Subtree& s = subtree();
  if (!s.dir) return ids;
  // closedir closes the descriptor it was given, hence the duplicate. The duplicate shares its
  // read position with the original, so a second listing would start at the end without the
  // rewind.
  DIR* dir = ::fdopendir(::dup(s.dir.get()));
  if (!dir) return ids;
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("job-")) continue;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), id);
    // The number must reach the end of the name: "job-12" gives 12, "job-12x" is skipped.
    if (ec == std::errc() && end == name.data() + name.size()) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

void remove_empty_job_cgroups() {
  const Subtree& s = subtree();
  // Occupied groups refuse removal and simply stay. Without a subtree the list is empty and the
  // descriptor is not used.
  for (const auto id : job_cgroup_ids()) (void)::unlinkat(s.dir.get(), job_name(id).c_str(), AT_REMOVEDIR);
}

void remove_empty_subtree() {
  const Subtree& s = subtree();
  if (!s.dir) return;
  // Job folders go first, because the parent cannot be removed while one remains.
  remove_empty_job_cgroups();
  (void)::rmdir(s.folder.c_str());
}

}  // namespace zelk::os
