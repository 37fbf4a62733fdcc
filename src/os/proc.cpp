#include "os/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace zelk::os::proc {

namespace {

// Walks the space-separated fields of a line without copying.
struct Fields {
  std::string_view rest;

  std::string_view next() {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    auto field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
  }

  template <class T>
  bool next_number(T& out) {
    auto field = next();
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return !field.empty() && ec == std::errc{} && ptr == field.data() + field.size();
  }

  void skip(int n) {
    for (int i = 0; i < n; ++i) next();
  }
};

}  // namespace

Fd open(std::uint32_t pid, const char* leaf) {
  std::array<char, 64> path{};
  auto out = fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/{}", pid, leaf);
  *out.out = '\0';
  return Fd(::open(path.data(), O_RDONLY | O_CLOEXEC));
}

std::optional<std::string_view> read(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<Stat> read_stat(std::uint32_t pid, std::span<char> buffer) {
  const Fd fd = open(pid, "stat");
  const auto text = fd ? read(fd.get(), buffer) : std::nullopt;
  return text ? parse_stat(*text) : std::nullopt;
}

std::optional<Stat> parse_stat(std::string_view text) {
  const auto open_paren = text.find('(');
  const auto close_paren = text.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
      close_paren < open_paren)
    return std::nullopt;
  Stat stat;
  stat.comm = text.substr(open_paren + 1, close_paren - open_paren - 1);
  Fields fields{text.substr(close_paren + 1)};
  const auto state = fields.next();  // field 3
  if (state.size() != 1) return std::nullopt;
  stat.state = state.front();
  if (!fields.next_number(stat.ppid)) return std::nullopt;                                       // 4
  if (!fields.next_number(stat.pgrp) || !fields.next_number(stat.session)) return std::nullopt;  // 5, 6
  fields.skip(7);                                                                                // 7 to 13
  if (!fields.next_number(stat.utime) || !fields.next_number(stat.stime)) return std::nullopt;   // 14, 15
  fields.skip(4);                                                                                // 16 to 19
  if (!fields.next_number(stat.num_threads)) return std::nullopt;                                // 20
  fields.skip(1);                                                                                // 21
  if (!fields.next_number(stat.starttime)) return std::nullopt;                                  // 22
  fields.skip(1);                                                                                // 23
  if (!fields.next_number(stat.rss_pages)) return std::nullopt;                                  // 24
  return stat;
}

std::string process_name(std::uint32_t pid, std::string_view comm) {
  constexpr std::size_t kCommLimit = 15;
  if (comm.size() == kCommLimit) {
    if (Fd fd = open(pid, "cmdline")) {
      std::array<char, 4096> buffer;
      if (auto text = read(fd.get(), buffer)) {
        std::string_view first = text->substr(0, text->find('\0'));
        if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
        if (first.size() > comm.size() && first.substr(0, comm.size()) == comm) return utf8_lossy(first);
      }
    }
  }
  return utf8_lossy(comm);
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::array<char, kStatBuffer> buffer;
  for_each_pid([&](std::uint32_t pid) {
    const auto stat = read_stat(pid, buffer);
    if (!stat) return;
    ProcessEntry entry{pid, std::nullopt, process_name(pid, stat->comm)};
    if (stat->ppid != 0) entry.ppid = stat->ppid;
    table.push_back(std::move(entry));
  });
  return table;
}

namespace {

bool children_files_exist() {
  Fd fd = open(static_cast<std::uint32_t>(::getpid()), fmt::format("task/{}/children", ::gettid()).c_str());
  return fd.valid();
}

}  // namespace

std::optional<std::vector<std::uint32_t>> children(std::uint32_t pid) {
  static const bool supported = children_files_exist();
  if (!supported) return std::nullopt;
  std::vector<std::uint32_t> result;
  std::array<char, 64> path{};
  auto out = fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/task", pid);
  *out.out = '\0';
  DIR* dir = ::opendir(path.data());
  if (!dir) return result;
  std::array<char, 4096> buffer;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    Fd fd(::openat(::dirfd(dir), fmt::format("{}/children", entry->d_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    // The file is generated as it is read; a long list takes more than one read.
    std::string text;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    Fields fields{text};
    for (auto field = fields.next(); !field.empty(); field = fields.next())
      if (auto child = parse_unsigned<std::uint32_t>(field)) result.push_back(*child);
  }
  ::closedir(dir);
  return result;
}

std::optional<std::string> identity(std::uint32_t pid) {
  // The boot id is the same for the daemon's whole life: read once.
  static const std::optional<std::string> boot = []() -> std::optional<std::string> {
    const Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    std::array<char, 64> buffer{};
    const auto text = fd ? read(fd.get(), buffer) : std::nullopt;
    if (!text) return std::nullopt;
    const auto id = text->substr(0, text->find('\n'));
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }();
  std::array<char, kStatBuffer> buffer;
  const auto stat = boot ? read_stat(pid, buffer) : std::nullopt;
  if (!stat) return std::nullopt;
  return fmt::format("{}:{}", *boot, stat->starttime);
}

}  // namespace zelk::os::proc
