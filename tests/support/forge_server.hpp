// A small forge for tests: the user, repository and creation calls of the forge's HTTP API over
// plain HTTP on 127.0.0.1 with a port of its own, one connection at a time. A created repository
// is a real bare git repository under `repos_dir` ({login}/secrets.git) with a first commit on
// main, so the code under test clones and pushes with the real git.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

class ForgeServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
  };

  // What the forge answers; changed by the test between calls.
  struct Behaviour {
    bool send_login = true;            // the user answer holds "login"
    std::optional<int> create_status;  // answer the creation with this status and create nothing
  };

  ForgeServer(std::string repos_dir, std::string login, std::string token);
  ~ForgeServer();
  ForgeServer(const ForgeServer&) = delete;
  ForgeServer& operator=(const ForgeServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base() const;
  // Where git finds the repositories: the clone URL is this, "/{login}/secrets.git".
  const std::string& repos_dir() const { return repos_dir_; }
  std::string repo_path() const { return repos_dir_ + "/" + login_ + "/secrets.git"; }

  void set(Behaviour behaviour);
  std::vector<Request> requests() const;

 private:
  void serve();
  void answer(int fd);
  std::pair<int, std::string> respond(const Request& request);
  bool create_repo();

  std::string repos_dir_;
  std::string login_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Runs git with the arguments and the daemon's environment; true when it exits with 0.
bool run_git(const std::vector<std::string>& args);
// Its standard output, or nullopt when it fails.
std::optional<std::string> git_output(const std::vector<std::string>& args);

}  // namespace zelk::testing
