// The git commands of the working copy. git runs with standard input on the null device, its
// output captured, and never asks anyone for anything: no terminal prompt, no askpass program.
// Credentials come from one helper that reads them from variables of git's own environment, so
// the token is never an argument and never part of a URL that .git/config keeps, and it answers
// only for the forge itself. Every command on the working copy names its repository and work tree,
// so git never looks above the folder for another repository.
#pragma once

#include <string>

#include "base/env.hpp"
#include "base/result.hpp"

namespace zelk::secrets {

struct GitAuth {
  std::string username;
  std::string token;
  // The forge's base URL: only a request for its protocol, host and port gets the credentials.
  std::string forge_base;
};

// The daemon's environment with the variables that make git non-interactive and give it `auth`.
env::Vars git_env(const GitAuth& auth);

// Where a request must go to get the credentials, as git names it to a helper: the URL's scheme
// and its host with the port as written ("127.0.0.1:3000"). Empty when `url` has neither.
struct CredentialTarget {
  std::string protocol;
  std::string host;
};
CredentialTarget credential_target(std::string_view url);

// "git -C {dir} pull"; the commands on a working copy run on {dir}/.git and {dir} alone.
Result<void, std::string> git_pull(const std::string& dir, const GitAuth& auth);
// "git clone {url} {dir}".
Result<void, std::string> git_clone(const std::string& url, const std::string& dir, const GitAuth& auth);
// Stages everything, commits when something is staged ("auto: sync secrets from zelk_proc"), then
// pushes main to origin in every case, so a commit whose earlier push failed goes out now.
Result<void, std::string> git_commit_and_push(const std::string& dir, const GitAuth& auth);

}  // namespace zelk::secrets
