/*
 * Runs push and pull end to end against a local forge server and real git repositories in a
 * temporary home. A push asks the forge who the user is, finds or creates the repository, clones
 * it if there is no working copy, writes the store's values into the file, commits and pushes; a
 * pull brings the file back into the core context and then imports the catalogue. The later tests
 * cover the limits: which folders are refused, where the token may go and what a failed call
 * leaves behind. State carries over between calls in the working copy, the repository, the store
 * and the process environment.
 */
#include "secrets/sync.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "os/spawn.hpp"
#include "secrets/fixture.hpp"
#include "secrets/git.hpp"
#include "support/forge_server.hpp"

namespace zelk::secrets::testing {
namespace {

namespace fs = std::filesystem;
using zelk::testing::ForgeServer;
using zelk::testing::git_output;
using zelk::testing::run_git;

// Tests also search for this text in request paths, error messages and git's configuration, to
// show that the token does not turn up there.
constexpr const char* kToken = "tok-3f9a";

class Sync : public SecretsTest {
 protected:
  void SetUp() override {
    // The base setup goes first, because home() needs its temporary folder and the forge is built
    // inside it.
    SecretsTest::SetUp();
    forge_ = std::make_unique<ForgeServer>(home() + "/forge", "alice", kToken);
    settings_.forge_base = forge_->base();
    // Git talks to the repository folder directly rather than through the server, so the server's
    // request log holds API calls only.
    settings_.git_base = forge_->repos_dir();
    // The folder is not created here, so the first push or pull of a test has to clone it.
    settings_.dir = home() + "/zelk/code/secrets";
    settings_.forge_timeout_ms = 5000;
  }

  std::string file() const { return settings_.dir + "/secrets.toml"; }
  std::string in_repo(const std::string& path) const {
    // Reads what is committed on the forge's main branch, not the working copy, so it shows only
    // what was really pushed.
    return git_output({"--git-dir", forge_->repo_path(), "show", "main:" + path}).value_or("<missing>");
  }
  std::size_t commits() const {
    auto log = git_output({"--git-dir", forge_->repo_path(), "rev-list", "--count", "main"});
    // A failed rev-list, as when there is no main branch yet, counts as no commits.
    return log ? std::stoul(*log) : 0;
  }
  // A second machine's change to the repository's file.
  void commit_elsewhere(const std::string& text) const {
    const std::string other = home() + "/other";
    ASSERT_TRUE(run_git({"clone", "--quiet", forge_->repo_path(), other}));
    std::ofstream(other + "/secrets.toml") << text;
    // -a stages only files git already tracks, so secrets.toml must have been pushed once before
    // this helper is called.
    ASSERT_TRUE(run_git({"-C", other, "commit", "--quiet", "-am", "edit"}));
    ASSERT_TRUE(run_git({"-C", other, "push", "--quiet", "origin", "main"}));
    // Removing the clone leaves the path free for another call.
    fs::remove_all(other);
  }

  // Held by pointer so that a test can destroy the server midway and see how an unreachable forge
  // is reported.
  std::unique_ptr<ForgeServer> forge_;
  SyncSettings settings_;
};

TEST_F(Sync, FirstPushCreatesClonesWritesCommitsAndPushes) {
  put("core", "OPENAI_API_KEY", "sk-core");
  put("dev", "MY_TOOL", "with \"quote\" and \\");
  put("dev", "EMPTY_ONE", "");
  auto pushed = push(settings_, kToken, store());
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(pushed->created_repo);
  // EMPTY_ONE has no value and is neither counted nor written.
  EXPECT_EQ(pushed->pushed, 2u);
  EXPECT_EQ(pushed->username, "alice");
  // The token is also put into this process's environment, under both names the catalogue knows;
  // the import after a pull picks it up from there.
  EXPECT_EQ(env::get("FORGE_TOKEN"), kToken);
  EXPECT_EQ(env::get("FORGEJO_TOKEN"), kToken);

  // One commit comes from the forge's auto_init, which also made README.md, and one from the sync.
  EXPECT_EQ(commits(), 2u);
  EXPECT_EQ(git_output({"--git-dir", forge_->repo_path(), "log", "-1", "--format=%s", "main"}),
            "auto: sync secrets from zelk_proc\n");
  EXPECT_EQ(git_output({"--git-dir", forge_->repo_path(), "ls-tree", "--name-only", "main"}),
            ".gitignore\nREADME.md\nsecrets.toml\n");
  EXPECT_EQ(in_repo(".gitignore"), "secrets.sh\n*.bak\n*.swp\n");
  auto flat = flatten_secrets_toml(in_repo("secrets.toml"));
  ASSERT_TRUE(flat);
  // The template's 50 keys plus MY_TOOL.
  EXPECT_EQ(flat->size(), 51u);
  EXPECT_EQ(flat->at("OPENAI_API_KEY"), "sk-core");
  EXPECT_EQ(flat->at("MY_TOOL"), "with \"quote\" and \\");

  EXPECT_EQ(mode_of(settings_.dir), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The configuration outlives the call, so the token must not be stored in it, for example as
  // part of the remote's address.
  EXPECT_EQ(read_text(settings_.dir + "/.git/config").find(kToken), std::string::npos);

  const auto requests = forge_->requests();
  // The last two are the lookup of the repository and, as it was not found, its creation.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, std::string("token ") + kToken);
    EXPECT_EQ(r.path.find(kToken), std::string::npos);
  }
  EXPECT_EQ(requests[2].path, "/api/v1/repos/alice/secrets");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].path, "/api/v1/user/repos");
  EXPECT_EQ(
      requests[3].body,
      R"({"auto_init":true,"default_branch":"main","description":"Personal environment variables and API keys","name":"secrets","private":true})");

  // Nothing changed: no commit, success, and the repository is found this time.
  auto again = push(settings_, kToken, store());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created_repo);
  // The count is of values written into the file, not of values that changed, so it is 2 again
  // without a new commit.
  EXPECT_EQ(again->pushed, 2u);
  EXPECT_EQ(commits(), 2u);
}

TEST_F(Sync, APushThatFailedGoesOutWithTheNextOne) {
  ASSERT_TRUE(push(settings_, kToken, store()));
  // The hook runs on the receiving side: the local commit has been made by the time the push is
  // turned down.
  const std::string hook = forge_->repo_path() + "/hooks/pre-receive";
  std::ofstream(hook) << "#!/bin/sh\necho refused by hook >&2\nexit 1\n";
  fs::permissions(hook, fs::perms::owner_all);

  put("core", "TELEBOT", "bot-1");
  auto refused = push(settings_, kToken, store());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("git push failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("refused by hook"), std::string::npos);
  EXPECT_EQ(refused.error().find(kToken), std::string::npos);
  // The forge still has the file of the first push, with TELEBOT empty.
  EXPECT_EQ(flatten_secrets_toml(in_repo("secrets.toml"))->at("TELEBOT"), "");

  fs::remove(hook);
  // The file already holds bot-1, so there is nothing new to commit; the push has to go out anyway
  // to deliver the earlier commit.
  auto retried = push(settings_, kToken, store());
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(flatten_secrets_toml(in_repo("secrets.toml"))->at("TELEBOT"), "bot-1");
  // The initial commit, the first sync and the TELEBOT commit; the retry adds none.
  EXPECT_EQ(commits(), 3u);
}

TEST_F(Sync, PullLoadsTheFileIntoCoreAndFillsTheCatalogue) {
  put("core", "SSH_KEY", "old", "my key");
  put("core", "LOG_LEVEL", "info");
  ASSERT_TRUE(push(settings_, kToken, store()));
  // This replaces the whole file, so what the push wrote for SSH_KEY and LOG_LEVEL is gone from
  // it.
  commit_elsewhere(std::string(kSecretsTemplate) + "\n[zz]\nssh_key = \"/keys/id\"\nnum = 5\n");

  auto pulled = pull(settings_, kToken, store());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->username, "alice");
  // The seven template defaults and the later section's ssh_key; the other machine's file gave
  // LOG_LEVEL the template's value again.
  EXPECT_EQ(pulled->pulled, 8u);
  // The two are FORGE_TOKEN and FORGEJO_TOKEN: the call sets both variables and the catalogue
  // import then reads them.
  EXPECT_EQ(pulled->from_env, 2u);
  const Secret ssh = stored("core", "SSH_KEY");
  EXPECT_EQ(ssh.value, "/keys/id");
  // Pulling changes the value of an existing row but keeps its description and creation time.
  EXPECT_EQ(ssh.description, "my key");
  EXPECT_EQ(ssh.created_at, 7u);
  EXPECT_EQ(stored("core", "LOG_LEVEL").value, "debug");
  EXPECT_EQ(stored("core", "FORGE_TOKEN").value, kToken);
  EXPECT_EQ(stored("core", "FORGEJO_TOKEN").value, kToken);
  // num is a number, and only strings become secrets.
  EXPECT_FALSE(*store().get("core", "NUM"));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A file that another machine left ending in a sub-table: the pushed key must not stand twice
// there, or no machine could read the file again.
TEST_F(Sync, APushIntoAFileEndingInASubTableKeepsItReadable) {
  ASSERT_TRUE(push(settings_, kToken, store()));
  commit_elsewhere(std::string(kSecretsTemplate) + "\n[zz.sub]\nzkey = \"old\"\n");
  // Flattening skips nested tables, so the zkey in [zz.sub] is not found as a section's key, yet
  // an added line would land right beside it.
  put("core", "ZKEY", "new");
  auto pushed = push(settings_, kToken, store());
  ASSERT_TRUE(pushed) << pushed.error();
  const auto text = in_repo("secrets.toml");
  ASSERT_TRUE(flatten_secrets_toml(text)) << text;
  EXPECT_NE(text.find("[zz.sub]\nzkey = \"new\"\n"), std::string::npos) << text;
  // Searching again from just past the first hit shows that the key stands once.
  EXPECT_EQ(text.find("zkey", text.find("zkey") + 1), std::string::npos) << text;
  auto pulled = pull(settings_, kToken, store());
  EXPECT_TRUE(pulled) << pulled.error();
}

TEST_F(Sync, PullIntoAFreshHomeClonesAndPushThenPullKeepsCore) {
  put("core", "OPENAI_API_KEY", "core-value");
  put("aaa", "OPENAI_API_KEY", "aaa-value");
  put("zzz", "OPENAI_API_KEY", "zzz-value");
  ASSERT_TRUE(push(settings_, kToken, store()));
  // Without the working copy the pull has to clone, and the restored folder and file must get
  // their private modes again.
  fs::remove_all(settings_.dir);

  auto pulled = pull(settings_, kToken, store());
  ASSERT_TRUE(pulled) << pulled.error();
  // The file has one value per key, and core's was the one written; the values of aaa and zzz do
  // not come back into core.
  EXPECT_EQ(stored("core", "OPENAI_API_KEY").value, "core-value");
  EXPECT_EQ(mode_of(settings_.dir), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(Sync, RefusalsOfTheForgeEndTheCallWithTheirText) {
  const std::string unreachable = "cannot reach Forge \u2014 check network and FORGE_TOKEN";
  auto wrong = push(settings_, "not-the-token", store());
  ASSERT_FALSE(wrong);
  // A token the forge rejects gives the same message as a forge that cannot be reached.
  EXPECT_EQ(wrong.error(), unreachable);
  // The environment is set before the forge answers, so even a rejected token stays there.
  EXPECT_EQ(env::get("FORGE_TOKEN"), "not-the-token");
  EXPECT_EQ(env::get("FORGEJO_TOKEN"), "not-the-token");

  forge_->set({.send_login = false, .create_status = std::nullopt});
  // The plus sign turns each lambda into a plain function pointer, giving both the same type so
  // that they fit in one list.
  for (auto* call :
       {+[](const SyncSettings& s, const db::SecretsDb& d) { return pull(s, kToken, d).error(); },
        +[](const SyncSettings& s, const db::SecretsDb& d) { return push(s, kToken, d).error(); }})
    EXPECT_EQ(call(settings_, store()), "no 'login' field in forge user response");

  forge_->set({.send_login = true, .create_status = 409});
  // No call has created the repository so far, so push and pull both get as far as creating it and
  // report the status.
  EXPECT_EQ(push(settings_, kToken, store()).error(), "create repo returned status 409");
  EXPECT_EQ(pull(settings_, kToken, store()).error(), "create repo returned status 409");
  // The forge is asked first, so a refusal leaves no half-made folder behind.
  EXPECT_FALSE(fs::exists(settings_.dir));

  const std::string base = forge_->base();
  forge_.reset();
  settings_.forge_base = base;
  EXPECT_EQ(pull(settings_, kToken, store()).error(), unreachable);

  // Neither the environment nor a request header can carry these.
  env::set("FORGE_TOKEN", "before");
  // The explicit length keeps the NUL inside the first string, where a plain literal would end at
  // it. In the second, the line break would start a header of its own.
  for (const std::string& token : {std::string("a\0b", 3), std::string("a\r\nX-Evil: 1")}) {
    auto refused = push(settings_, token, store());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find(token), std::string::npos);
    // Unlike a token the forge rejects, these are turned down before the environment is touched.
    EXPECT_EQ(env::get("FORGE_TOKEN"), "before");
  }
}

// A home folder kept in git is a common thing; a working copy without .git of its own must not
// make the sync stage, commit or push that repository's tree.
TEST_F(Sync, AFolderWithoutItsOwnGitIsRefusedInAHomeKeptInGit) {
  const std::string remote = home() + "/dotfiles.git";
  ASSERT_TRUE(run_git({"init", "--quiet", "--bare", "-b", "main", remote}));
  ASSERT_TRUE(run_git({"-C", home(), "init", "--quiet", "-b", "main"}));
  ASSERT_TRUE(run_git({"-C", home(), "remote", "add", "origin", remote}));
  // Only this file is added, so the forge and the secrets folder stay untracked and would show up
  // if the sync staged anything.
  ASSERT_TRUE(run_git({"-C", home(), "add", ".gitconfig"}));
  ASSERT_TRUE(run_git({"-C", home(), "commit", "--quiet", "-m", "dotfiles"}));
  ASSERT_TRUE(run_git({"-C", home(), "push", "--quiet", "origin", "main"}));
  // The folder exists but has no .git, so git run inside it would walk up and use the home
  // folder's repository.
  fs::create_directories(settings_.dir);
  put("core", "OPENAI_API_KEY", "sk-core");

  const auto refused = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  const std::string refusal =
      "refusing to sync " + settings_.dir + ": it is not a git working copy of its own (no .git)";
  EXPECT_EQ(refused(pull(settings_, kToken, store())), refusal);
  EXPECT_EQ(refused(push(settings_, kToken, store())), refusal);
  // The check comes before the file is written, so the refused folder stays empty.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(git_output({"-C", home(), "diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git_output({"--git-dir", remote, "rev-list", "--count", "main"}), "1\n");
  EXPECT_EQ(git_output({"--git-dir", remote, "ls-tree", "-r", "--name-only", "main"}), ".gitconfig\n");

  // A working copy of its own inside that home syncs with its own remote only.
  fs::remove_all(settings_.dir);
  auto pushed = push(settings_, kToken, store());
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(flatten_secrets_toml(in_repo("secrets.toml"))->at("OPENAI_API_KEY"), "sk-core");
  EXPECT_EQ(git_output({"--git-dir", remote, "rev-list", "--count", "main"}), "1\n");

  std::ofstream(file()) << "[ai\n";
  auto pulled = pull(settings_, kToken, store());
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("failed to parse TOML: ")) << pulled.error();
}

// git runs the working copy's hooks and configuration as this user: a copy that another user could
// have changed is refused before git runs there.
TEST_F(Sync, AWorkingCopyThatOthersCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  constexpr uid_t other = 54321;
  put("core", "FIRST", "1");
  ASSERT_TRUE(push(settings_, kToken, store()));
  const std::string git = settings_.dir + "/.git";
  // The hook leaves this file behind when it runs, so its absence shows that git made no commit
  // there.
  const std::string ran = home() + "/hook-ran";
  fs::create_directories(git + "/hooks");
  std::ofstream(git + "/hooks/pre-commit") << "#!/bin/sh\ntouch '" << ran << "'\n";
  fs::permissions(git + "/hooks/pre-commit", fs::perms::owner_all);
  const auto give = [](const std::string& path, uid_t uid) {
    // lchown changes a link itself, not what it points to.
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
  };
  struct Case {
    const char* what;
    // mend must fully undo spoil, since the cases share one working copy and each is to fail for
    // its own reason alone.
    std::function<void()> spoil, mend;
    std::string error;
  } cases[] = {
      {"others may write in .git", [&] { ::chmod(git.c_str(), 0777); }, [&] { ::chmod(git.c_str(), 0755); },
       "/.git is writable by others"},
      {"another user's hooks", [&] { give(git + "/hooks", other); }, [&] { give(git + "/hooks", 0); },
       "/.git/hooks is owned by uid 54321"},
      {"another user's configuration", [&] { give(git + "/config", other); },
       [&] { give(git + "/config", 0); }, "/.git/config is owned by uid 54321"},
      {".git a link",
       [&] {
         // The moved folder keeps its content and owner, so the link is the only thing wrong with
         // it.
         fs::rename(git, home() + "/elsewhere.git");
         fs::create_directory_symlink(home() + "/elsewhere.git", git);
       },
       [&] {
         fs::remove(git);
         fs::rename(home() + "/elsewhere.git", git);
       },
       "/.git is a symbolic link"},
      {"another user's working copy", [&] { give(settings_.dir, other); }, [&] { give(settings_.dir, 0); },
       "owned by uid 54321"},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.spoil();
    // A new key each time gives the push something to commit. With nothing to commit, the hook
    // would not run anyway and its missing mark would prove nothing.
    put("core", "KEY_" + std::to_string(++n), "v");
    const auto pushed = push(settings_, kToken, store());
    ASSERT_FALSE(pushed) << c.what;
    EXPECT_TRUE(pushed.error().starts_with("refusing to sync ")) << c.what << ": " << pushed.error();
    EXPECT_NE(pushed.error().find(c.error), std::string::npos) << c.what << ": " << pushed.error();
    EXPECT_FALSE(fs::exists(ran)) << c.what;
    EXPECT_FALSE(pull(settings_, kToken, store())) << c.what;
    c.mend();
  }
  // Mended, the copy is git's again, hooks and all.
  ASSERT_TRUE(push(settings_, kToken, store()));
  EXPECT_TRUE(fs::exists(ran));
}

// A working copy whose origin was pointed at another server: git asks for credentials there, and
// gets none.
TEST_F(Sync, TheTokenGoesToTheForgeAlone) {
  ASSERT_TRUE(push(settings_, kToken, store()));
  ForgeServer elsewhere(home() + "/elsewhere", "alice", kToken);
  // User and repository path stay the same; only the server differs, which is what must keep the
  // token back.
  ASSERT_TRUE(
      run_git({"-C", settings_.dir, "remote", "set-url", "origin", elsewhere.base() + "/alice/secrets.git"}));
  put("core", "TELEBOT", "bot-1");
  auto pushed = push(settings_, kToken, store());
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().starts_with("git push failed: ")) << pushed.error();
  const auto requests = elsewhere.requests();
  // Without this check the loop below could pass because git never contacted the server.
  EXPECT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.authorization, "") << r.path;
}

// The working copy holds the user's secrets: it lies in their home folder, never in one that other
// users share.
TEST_F(Sync, TheWorkingCopyLivesInTheUsersHomeOrNowhere) {
  passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const std::string from_account = std::string(account->pw_dir) + "/zelk/code/secrets";
  env::set("HOME", "/home/u");
  EXPECT_EQ(SyncSettings::default_dir(), "/home/u/zelk/code/secrets");
  env::set("HOME", "");
  // An empty HOME counts as unset, and the folder comes from the account's entry in the user
  // database.
  EXPECT_EQ(SyncSettings::default_dir(), from_account);
  env::remove("HOME");
  EXPECT_EQ(SyncSettings::default_dir(), from_account);
  // The calls below need the temporary home again, not the real one.
  env::set("HOME", home());

  // An empty folder stands for a home that could not be found; both calls refuse it rather than
  // use the current directory.
  settings_.dir.clear();
  EXPECT_EQ(pull(settings_, kToken, store()).error(), "unable to determine home directory");
  EXPECT_EQ(push(settings_, kToken, store()).error(), "unable to determine home directory");
  EXPECT_FALSE(fs::exists("secrets.toml"));
}

// The token reaches git only through its environment, only for the forge's protocol, host and
// port, and git asks nobody otherwise.
TEST_F(Sync, GitTakesCredentialsFromItsEnvironmentForTheForgeOnly) {
  // Asks git itself for credentials with the sync's environment: the request goes in on standard
  // input, and the answer is git's output, or "refused" if git fails.
  auto fill = [](const GitAuth& auth, const std::string& request) {
    os::Command command;
    command.program = "git";
    command.args = {"credential", "fill"};
    command.env = git_env(auth);
    command.in = os::Stdio::pipe();
    auto child = os::spawn(command);
    EXPECT_TRUE(child);
    EXPECT_EQ(::write(child->in.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Closing the pipe ends the input, so git does not wait for more before it answers.
    child->in.reset();
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(child->out.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    auto status = child->wait();
    return status && status->code == 0 ? out : std::string("refused");
  };
  // The user name and the path in this address play no part in the match; protocol, host and port
  // decide.
  const GitAuth auth{"alice", kToken, "https://user@forge.example:3000/base"};
  const std::string given = std::string("username=alice\npassword=") + kToken + "\n";
  struct Case {
    const char* request;
    bool answered;
  } cases[] = {
      {"protocol=https\nhost=forge.example:3000\n\n", true},
      {"protocol=https\nhost=forge.example:3000\npath=alice/secrets.git\n\n", true},
      {"protocol=https\nhost=forge.example\n\n", false},
      {"protocol=https\nhost=forge.example:3001\n\n", false},
      {"protocol=http\nhost=forge.example:3000\n\n", false},
      {"protocol=https\nhost=elsewhere.example:3000\n\n", false},
  };
  for (const auto& c : cases) {
    const auto out = fill(auth, c.request);
    EXPECT_EQ(out.find(given) != std::string::npos, c.answered) << c.request << out;
  }
  // An empty token is not offered as a password, even for the right host.
  EXPECT_EQ(fill({"alice", "", "https://forge.example:3000"}, cases[0].request), "refused");
  // No host can be taken from this base, and the request's empty host must not pass as a match for
  // that.
  EXPECT_EQ(fill({"alice", kToken, "not a url"}, "protocol=https\nhost=\n\n"), "refused");
}

}  // namespace
}  // namespace zelk::secrets::testing
