#include "os/held.hpp"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "os/pidfd.hpp"

namespace zelk::os {

namespace {

// Any thread asks; a few entries at most, one per job re-attached at start-up.
struct Table {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Fd> pidfds;
  std::atomic<bool> empty{true};  // so that a daemon that holds nothing takes no lock
};

Table& table() {
  static Table t;
  return t;
}

bool ended(const Fd& pidfd) {
  pollfd entry{pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

// Runs `f` on the held pidfd of `pid`; nothing when the pid is not held.
template <typename F>
auto with_held(std::uint32_t pid, F f) -> std::optional<decltype(f(std::declval<const Fd&>()))> {
  Table& t = table();
  if (t.empty.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(t.mutex);
  auto it = t.pidfds.find(pid);
  if (it == t.pidfds.end()) return std::nullopt;
  return f(it->second);
}

}  // namespace

bool hold_process(std::uint32_t pid, Fd pidfd) {
  if (!pidfd || ended(pidfd)) return false;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.pidfds.insert_or_assign(pid, std::move(pidfd));
  t.empty.store(false, std::memory_order_release);
  return true;
}

std::optional<bool> held_alive(std::uint32_t pid) {
  return with_held(pid, [](const Fd& fd) { return !ended(fd); });
}

std::optional<Fd> held_pidfd(std::uint32_t pid) {
  return with_held(pid, [](const Fd& fd) { return fd.duplicate(); });
}

std::optional<int> held_signal(std::uint32_t pid, int sig) {
  return with_held(pid, [sig](const Fd& fd) { return pidfd_send_signal(fd.get(), sig) == 0 ? 0 : errno; });
}

void release_ended(std::uint32_t pid) {
  Table& t = table();
  if (t.empty.load(std::memory_order_acquire)) return;
  std::lock_guard lock(t.mutex);
  auto it = t.pidfds.find(pid);
  if (it != t.pidfds.end() && ended(it->second)) t.pidfds.erase(it);
}

}  // namespace zelk::os
