#include "secrets/git.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "os/spawn.hpp"

namespace zelk::secrets {

namespace {

// Git runs a helper that begins with "!" through the shell, with the action as its argument and
// the request on its input. It answers only a request for the forge's own protocol and host (with
// its port), and nothing without a token, so git fails at once rather than ask.
constexpr std::string_view kCredentialHelper =
    R"(!f() { test "$1" = get || return 0; p=; h=; )"
    R"(while IFS= read -r l && test -n "$l"; do case $l in protocol=*) p=${l#protocol=};; host=*) h=${l#host=};; esac; done; )"
    R"(test -n "$ZELK_GIT_TOKEN" && test -n "$ZELK_GIT_HOST" && test "$p" = "$ZELK_GIT_PROTOCOL" && )"
    R"(test "$h" = "$ZELK_GIT_HOST" && printf 'username=%s\npassword=%s\n' "$ZELK_GIT_USERNAME" "$ZELK_GIT_TOKEN"; }; f)";

struct GitOutput {
  os::ExitStatus status;
  std::string out;
  std::string err;
};

// Reads both pipes to their end, then reaps the child. `repo` names the working copy that the
// command works on, none for a clone.
Result<GitOutput, std::string> run_git(std::vector<std::string> args, const GitAuth& auth,
                                       const std::string* repo = nullptr) {
  os::Command command;
  command.program = "git";
  command.args = std::move(args);
  command.env = git_env(auth);
  if (repo) {
    // Named, the repository is never looked for: a folder without .git of its own cannot make git
    // take the one of a folder above it (a home folder kept in git, say).
    std::error_code ec;
    const auto top = std::filesystem::absolute(*repo, ec).lexically_normal().string();
    command.env =
        os::overlay_env(std::move(command.env), {{"GIT_DIR", top + "/.git"}, {"GIT_WORK_TREE", top}});
  }
  auto child = os::spawn(command);
  if (!child) return unexpected(child.error().text());

  GitOutput output;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      fds[i].fd = -1;
      --open;
    }
  }
  child->out.reset();
  child->err.reset();
  auto status = child->wait();
  if (!status) return unexpected(os_error(status.error()));
  output.status = *status;
  return output;
}

bool succeeded(const GitOutput& output) { return !output.status.signaled && output.status.code == 0; }

// Runs one step: `start_failed` when git cannot be started, `failed` with its standard error when
// it ends otherwise than with status 0.
Result<GitOutput, std::string> step(std::vector<std::string> args, const GitAuth& auth,
                                    std::string_view start_failed, std::string_view failed,
                                    const std::string* repo = nullptr) {
  auto output = run_git(std::move(args), auth, repo);
  if (!output) return unexpected(std::string(start_failed) + output.error());
  if (!succeeded(*output)) return unexpected(std::string(failed) + utf8_lossy(output->err));
  return std::move(*output);
}

}  // namespace

CredentialTarget credential_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return {std::string(url.substr(0, scheme_end)), std::string(authority)};
}

env::Vars git_env(const GitAuth& auth) {
  auto target = credential_target(auth.forge_base);
  return os::overlay_env(env::all(), {
                                         {"GIT_TERMINAL_PROMPT", "0"},
                                         {"GIT_ASKPASS", ""},  // set and empty: no askpass program at all
                                         // An empty helper first clears any configured elsewhere.
                                         {"GIT_CONFIG_COUNT", "2"},
                                         {"GIT_CONFIG_KEY_0", "credential.helper"},
                                         {"GIT_CONFIG_VALUE_0", ""},
                                         {"GIT_CONFIG_KEY_1", "credential.helper"},
                                         {"GIT_CONFIG_VALUE_1", std::string(kCredentialHelper)},
                                         {"ZELK_GIT_USERNAME", auth.username},
                                         {"ZELK_GIT_TOKEN", auth.token},
                                         {"ZELK_GIT_PROTOCOL", std::move(target.protocol)},
                                         {"ZELK_GIT_HOST", std::move(target.host)},
                                     });
}

Result<void, std::string> git_pull(const std::string& dir, const GitAuth& auth) {
  ZELK_CHECK(step({"-C", dir, "pull"}, auth, "failed to run git pull: ", "git pull failed: ", &dir));
  return {};
}

Result<void, std::string> git_clone(const std::string& url, const std::string& dir, const GitAuth& auth) {
  ZELK_CHECK(step({"clone", url, dir}, auth, "failed to run git clone: ", "git clone failed: "));
  return {};
}

Result<void, std::string> git_commit_and_push(const std::string& dir, const GitAuth& auth) {
  ZELK_CHECK(step({"-C", dir, "add", "-A"}, auth, "git add failed: ", "git add failed: ", &dir));
  // Only whether anything is staged matters here, not the exit status.
  auto status = run_git({"-C", dir, "status", "--porcelain"}, auth, &dir);
  if (!status) return unexpected("git status failed: " + status.error());
  if (!trim(status->out).empty())
    ZELK_CHECK(step({"-C", dir, "commit", "-m", "auto: sync secrets from zelk_proc"}, auth,
                    "git commit failed: ", "git commit failed: ", &dir));
  ZELK_CHECK(step({"-C", dir, "push", "--set-upstream", "origin", "main"}, auth,
                  "git push failed: ", "git push failed: ", &dir));
  return {};
}

}  // namespace zelk::secrets
