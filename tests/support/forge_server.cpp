/*
 * Answers HTTP requests from a thread of its own, which starts in the constructor and ends in the
 * destructor. Each connection passes from accept to a full read of one request, then to its
 * recording, the choice of an answer and the write. The answers follow from the token, the
 * behaviour last set and whether the bare repository is on disk, so a creation changes what later
 * lookups return. The test's thread and the server's share the behaviour and the recorded requests
 * under one mutex.
 */
#include "support/forge_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.hpp"
#include "os/spawn.hpp"

namespace zelk::testing {

namespace fs = std::filesystem;

namespace {

// Skips the request line by starting at the first line break. `name` must be in lower case, since
// only the header's key is lowered. The first match wins, and an absent header gives an empty
// string.
std::string header_value(const std::string& head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::size_t start = at + 2;
    const std::size_t colon = head.find(':', start);
    const std::size_t end = head.find("\r\n", start);
    // A line without a colon finds the colon of a later line, past its own end, and is skipped.
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(start, colon - start);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::size_t value = colon + 1;
    while (value < end && head[value] == ' ') ++value;
    return head.substr(value, end - value);
  }
  return {};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Status";
  }
}

}  // namespace

// A signal counts as failure as much as a nonzero exit code or a run that yields no result.
std::optional<std::string> git_output(const std::vector<std::string>& args) {
  os::Command command;
  command.program = "git";
  command.args = args;
  command.env = env::all();
  auto run = os::run_capture(command);
  if (!run || run->status.signaled || run->status.code != 0) return std::nullopt;
  return std::move(run->out);
}

bool run_git(const std::vector<std::string>& args) { return git_output(args).has_value(); }

ForgeServer::ForgeServer(std::string repos_dir, std::string login, std::string token)
    : repos_dir_(std::move(repos_dir)), login_(std::move(login)), token_(std::move(token)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for base().
  address.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener at once.
  thread_ = std::thread([this] { serve(); });
}

// The shutdown makes the blocked accept4 fail, which ends serve(). The listener is closed only
// after the join, so the thread never uses a closed descriptor number.
ForgeServer::~ForgeServer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string ForgeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ForgeServer::set(Behaviour behaviour) {
  const std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<ForgeServer::Request> ForgeServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ForgeServer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    answer(fd);
    ::close(fd);
  }
}

void ForgeServer::answer(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    // The head is searched for until found, then its length is fixed. The cut at head_end + 2
    // keeps the line break that ends the last header.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string declared = header_value(data.substr(0, head_end + 2), "content-length");
      length = declared.empty() ? 0 : std::stoul(declared);
    }
    // With head_end at 100 and a declared length of 20, reading goes on until 124 bytes are there:
    // the head, the 4 bytes of the blank line and the body.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end + 2);
  Request request;
  const std::size_t space = head.find(' ');
  request.method = head.substr(0, space);
  // For "GET /api/v1/user HTTP/1.1" the spaces are at 3 and 16, so this takes 12 characters from
  // position 4.
  request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  request.authorization = header_value(head, "authorization");
  request.body = data.substr(head_end + 4, length);
  {
    // Recorded before the reply is written, so a client that has its answer finds the request in
    // requests(). The lock must end before respond(), which takes the same mutex.
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const auto [status, body] = respond(request);
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
      // As a forge does, so that git offers the credentials it has for this host.
      (status == 401 ? "\r\nWWW-Authenticate: Basic realm=\"forge\"" : "") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // A write may take only part of the reply, so the rest is sent from where it stopped.
  for (std::size_t done = 0; done < reply.size();) {
    const ssize_t n = ::write(fd, reply.data() + done, reply.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::pair<int, std::string> ForgeServer::respond(const Request& request) {
  Behaviour behaviour;
  {
    // Copied out so that the mutex is not held while git runs.
    const std::lock_guard lock(mutex_);
    behaviour = behaviour_;
  }
  if (request.authorization != "token " + token_) return {401, R"({"message":"token is required"})"};
  if (request.method == "GET" && request.path == "/api/v1/user")
    return {200, behaviour.send_login ? R"({"id":1,"login":")" + login_ + "\"}" : std::string(R"({"id":1})")};
  if (request.method == "GET" && request.path == "/api/v1/repos/" + login_ + "/secrets")
    return fs::exists(repo_path()) ? std::pair{200, std::string(R"({"name":"secrets"})")}
                                   : std::pair{404, std::string(R"({"message":"not found"})")};
  if (request.method == "POST" && request.path == "/api/v1/user/repos") {
    // Comes before the check for an existing repository, so a status set by the test wins over the
    // 409.
    if (behaviour.create_status) return {*behaviour.create_status, R"({"message":"refused"})"};
    if (fs::exists(repo_path())) return {409, R"({"message":"repository already exists"})"};
    return create_repo() ? std::pair{201, std::string(R"({"name":"secrets"})")}
                         : std::pair{500, std::string(R"({"message":"git failed"})")};
  }
  return {404, R"({"message":"not found"})"};
}

// A bare repository whose main branch holds one commit with a README, as the forge's own
// initialisation leaves it.
bool ForgeServer::create_repo() {
  // A working repository beside the bare one, needed only to make the first commit and push it; it
  // is removed whether or not git succeeded.
  const std::string seed = repos_dir_ + "/" + login_ + "/seed";
  fs::create_directories(seed);
  std::ofstream(seed + "/README.md") << "# secrets\n";
  // Each step needs the one before it, and the first failure skips the rest.
  const bool done = run_git({"init", "--quiet", "--bare", "-b", "main", repo_path()}) &&
                    run_git({"-C", seed, "init", "--quiet", "-b", "main"}) &&
                    run_git({"-C", seed, "add", "README.md"}) &&
                    run_git({"-C", seed, "-c", "user.name=forge", "-c", "user.email=forge@localhost",
                             "commit", "--quiet", "-m", "Initial commit"}) &&
                    run_git({"-C", seed, "push", "--quiet", repo_path(), "main"});
  fs::remove_all(seed);
  return done;
}

}  // namespace zelk::testing
