#include "os/pty.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace zelk::os {

namespace {

winsize to_winsize(const PtySize& size) {
  return {size.rows, size.cols, size.pixel_width, size.pixel_height};
}

// The daemon's user from the user database: its home folder and login shell.
struct Account {
  std::string home;
  std::string shell;
};

std::optional<Account> account() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return Account{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string, SpawnError> home_folder(const env::Vars& env) {
  if (const std::string* home = find_env(env, "HOME"); home && !home->empty()) return *home;
  if (auto user = account()) {
    if (!is_valid_utf8(user->home)) return unexpected(SpawnError{EINVAL, "failed to resolve home dir"});
    return user->home;
  }
  return std::string("/");
}

Result<std::string, SpawnError> resolve_program(const std::string& program, const std::string& folder,
                                                const env::Vars& env) {
  if (!program.empty() && program.front() == '/') {
    if (::access(program.c_str(), X_OK) != 0)
      return unexpected(
          SpawnError{errno, fmt::format("Unable to spawn {} because it doesn't exist on the filesystem "
                                        "or is not executable ({})",
                                        program, os_error(errno))});
    return program;
  }
  if (!program.empty() && !has_nul(program) && !has_nul(folder)) {
    const std::string local = folder + "/" + program;
    if (exists(local)) return local;
    if (const std::string* path = find_env(env, "PATH")) {
      std::string_view dirs = *path;
      for (;;) {
        const auto colon = dirs.find(':');
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    }
  }
  return unexpected(SpawnError{
      ENOENT,
      fmt::format("Unable to spawn {} because it doesn't exist on the filesystem and was not found in PATH",
                  program)});
}

}  // namespace

Result<Pty, int> open_pty(const PtySize& size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return unexpected(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return unexpected(errno);
  // The subordinate side by the controlling one, not by its name, where the kernel allows it.
  Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return unexpected(errno);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return unexpected(errno);
  }
  ZELK_CHECK(resize_pty(master.get(), size));
  return Pty{std::move(master), std::move(slave)};
}

Result<void, int> resize_pty(int master, const PtySize& size) {
  const winsize ws = to_winsize(size);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return unexpected(errno);
  return {};
}

Result<Child, SpawnError> spawn_on_pty(Command command, const Pty& pty) {
  std::string folder = command.dir;
  if (folder.empty()) {
    ZELK_TRY(home, home_folder(command.env));
    folder = std::move(home);
    command.dir = folder;
  }
  ZELK_TRY(program, resolve_program(command.program, folder, command.env));
  if (!find_env(command.env, "SHELL")) {
    auto user = account();
    command.env.emplace_back("SHELL", user && executable_file(user->shell) ? user->shell : "/bin/sh");
  }
  // The search is done here; the child still sees the name as given.
  command.argv0 = std::move(command.program);
  command.program = std::move(program);
  command.in = command.out = command.err = Stdio::use(pty.slave.get());
  command.new_session = true;
  command.terminal = pty.slave.get();
  return spawn(command);
}

}  // namespace zelk::os
