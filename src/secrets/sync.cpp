#include "secrets/sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/folders.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "secrets/catalogue.hpp"
#include "secrets/file.hpp"
#include "secrets/forge.hpp"
#include "secrets/git.hpp"

namespace zelk::secrets {

namespace fs = std::filesystem;

namespace {

// Pulls and pushes share the working copy, its file and the store rows.
std::mutex sync_mutex;

struct Session {
  ForgeClient forge;
  GitAuth auth;
  std::string file;
};

// Sets the two variables, checks the forge and reads the login.
Result<Session, std::string> open_session(const SyncSettings& settings, std::string_view token) {
  // The environment cannot hold a NUL, and a line break would end the request's header early.
  if (token.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return unexpected(std::string("forge_token must not contain NUL or line-break characters"));
  env::set("FORGE_TOKEN", token);
  env::set("FORGEJO_TOKEN", token);
  Session session{ForgeClient(settings.forge_base, std::string(token), settings.forge_timeout_ms), {}, {}};
  ZELK_CHECK(session.forge.check_reachable());
  ZELK_TRY(login, session.forge.login());
  session.auth = GitAuth{std::move(login), std::string(token), settings.forge_base};
  session.file = (fs::path(settings.dir) / "secrets.toml").string();
  return session;
}

std::string clone_url(const SyncSettings& settings, const std::string& login) {
  const std::string& base = settings.git_base.empty() ? settings.forge_base : settings.git_base;
  return base + "/" + login + "/secrets.git";
}

// git runs in the working copy as this user, with the hooks and the configuration that it finds
// there: the way to it is checked as the daemon's own places are, and the copy itself, its .git
// and what in there decides what git runs must be this user's own, no link, and closed to others.
Result<void, std::string> check_working_copy(const std::string& dir) {
  const uid_t uid = ::geteuid();
  const auto refused = [&](const std::string& why) {
    return unexpected("refusing to sync " + dir + ": " + why);
  };
  auto real = prepare_path(dir, uid, true, false);
  if (!real) return refused(real.error());
  struct Entry {
    const char* inner;
    bool required;
  };
  for (const auto [inner, required] :
       {Entry{"", true}, Entry{"/.git", true}, Entry{"/.git/config", false}, Entry{"/.git/hooks", false}}) {
    const std::string at = *real + inner;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT && !required) continue;
      return refused(at + ": " + os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return refused(at + " is a symbolic link");
    if (st.st_uid != uid)
      return refused(at + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                     std::to_string(uid) + ")");
    if (st.st_mode & S_IWOTH) return refused(at + " is writable by others");
  }
  return {};
}

// Pulls an existing working copy (a failure leaves it as it is), or clones a missing one into a
// folder only its owner can enter. A folder without .git of its own is refused: git would take it
// for part of whatever repository holds it, and publish that repository's whole tree.
Result<void, std::string> prepare_working_copy(const SyncSettings& settings, const Session& session,
                                               bool create_missing_repo) {
  if (settings.dir.empty()) return unexpected(std::string("unable to determine home directory"));
  const fs::path dir(settings.dir);
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::exists(dir / ".git", ec))
      return unexpected("refusing to sync " + settings.dir +
                        ": it is not a git working copy of its own (no .git)");
    ZELK_CHECK(check_working_copy(settings.dir));
    (void)git_pull(settings.dir, session.auth);
    return {};
  }
  if (create_missing_repo && !session.forge.repo_exists(session.auth.username + "/secrets"))
    ZELK_CHECK(session.forge.create_repo());
  auto made = make_private_dir(settings.dir);
  if (!made) return unexpected("failed to create dir: " + made.error());
  auto cloned = git_clone(clone_url(settings, session.auth.username), settings.dir, session.auth);
  if (!cloned) {
    // Left in place, the empty folder would read as a working copy without .git from now on.
    fs::remove_all(dir, ec);
    return cloned;
  }
  return {};
}

}  // namespace

std::string default_forge_base() { return ZELK_FORGE_BASE; }

std::string SyncSettings::default_dir() { return paths::secrets_dir().value_or(""); }

Result<PullResult, std::string> pull(const SyncSettings& settings, std::string_view token,
                                     const db::SecretsDb& store) {
  const std::lock_guard lock(sync_mutex);
  ZELK_TRY(session, open_session(settings, token));
  ZELK_CHECK(prepare_working_copy(settings, session, true));
  ZELK_CHECK(ensure_secrets_toml(session.file));
  ZELK_TRY(text, read_secrets_text(session.file));
  auto flat = flatten_secrets_toml(text);
  if (!flat) return unexpected("failed to parse TOML: " + flat.error());

  PullResult result;
  const std::uint64_t now = now_s();
  for (const auto& [key, value] : *flat) {
    if (value.empty()) continue;
    auto found = store.get("core", key);
    Secret secret;
    secret.context_name = "core";
    secret.key = key;
    secret.value = value;
    secret.created_at = now;
    if (found && *found) {
      secret.description = (*found)->description;
      secret.tags = (*found)->tags;
      secret.created_at = (*found)->created_at;
    }
    secret.updated_at = now;
    if (store.upsert(secret)) ++result.pulled;
  }
  result.from_env = import_secret_catalogue(store).imported;
  result.username = std::move(session.auth.username);
  return result;
}

Result<PushResult, std::string> push(const SyncSettings& settings, std::string_view token,
                                     const db::SecretsDb& store) {
  const std::lock_guard lock(sync_mutex);
  ZELK_TRY(session, open_session(settings, token));
  PushResult result;
  if (!session.forge.repo_exists(session.auth.username + "/secrets")) {
    ZELK_CHECK(session.forge.create_repo());
    result.created_repo = true;
  }
  ZELK_CHECK(prepare_working_copy(settings, session, false));
  ZELK_CHECK(ensure_secrets_toml(session.file));
  auto secrets = store.list(SecretFilter{});
  if (!secrets) return unexpected("failed to list secrets: " + secrets.error().text());
  ZELK_TRY(pushed, write_secrets(session.file, *secrets));
  result.pushed = pushed;
  ZELK_CHECK(ensure_gitignore(settings.dir));
  ZELK_CHECK(git_commit_and_push(settings.dir, session.auth));
  result.username = std::move(session.auth.username);
  return result;
}

}  // namespace zelk::secrets
