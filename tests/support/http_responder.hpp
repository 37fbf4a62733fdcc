// A small HTTP/1.1 server on a Unix socket that stands in for a sibling service in the tests of its
// clients: it reads one request per connection, records it, and answers with the canned reply of
// the moment: bytes as they stand after an optional delay, nothing until the client leaves, or a
// close before reading. Connections are served one after another on one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk::test {

struct CannedReply {
  std::string raw;  // sent as it stands; then the connection is closed
  std::chrono::milliseconds delay{0};
  bool hang = false;          // sends nothing and keeps the connection until the client leaves
  bool close_unread = false;  // closes at once, the request unread

  // A reply with a status line, a Content-Length and the body.
  static CannedReply http(int status, std::string_view body) {
    CannedReply r;
    r.raw = "HTTP/1.1 " + std::to_string(status) +
            " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + std::string(body);
    return r;
  }
};

struct ReceivedRequest {
  std::string head;  // request line and headers, without the blank line
  std::string body;

  std::string target() const {
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    return head.substr(first + 1, second - first - 1);
  }
};

class HttpResponder {
 public:
  explicit HttpResponder(const std::filesystem::path& socket_path) {
    std::filesystem::create_directories(socket_path.parent_path());
    std::filesystem::remove(socket_path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    path_ = socket_path;
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpResponder() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  void reply(CannedReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  enum class Woken { Readable, TimedOut, Stopped };

  // Waits until `fd` is readable, the server stops or the timeout passes (-1 = none).
  Woken wait(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return Woken::Stopped;
    return n == 0 ? Woken::TimedOut : Woken::Readable;
  }

  bool wait_readable(int fd) const { return wait(fd, -1) == Woken::Readable; }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // True when the whole request was read.
  bool read_request(int fd, ReceivedRequest& request) const {
    std::string data;
    std::size_t want = std::string::npos;
    char buffer[4096];
    while (data.size() < want) {
      if (!wait_readable(fd)) return false;
      const auto n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      const auto blank = data.find("\r\n\r\n");
      if (want == std::string::npos && blank != std::string::npos) {
        request.head = data.substr(0, blank);
        const auto at = request.head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 16));
        want = blank + 4 + length;
      }
    }
    request.body = data.substr(data.find("\r\n\r\n") + 4);
    return true;
  }

  void handle(int fd) {
    CannedReply reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    if (reply.close_unread) return;
    ReceivedRequest request;
    if (!read_request(fd, request)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (reply.hang) {
      char byte;
      while (wait_readable(fd) && ::read(fd, &byte, 1) > 0) {
      }
      return;
    }
    // A delay ends early when the client leaves or the server stops.
    if (reply.delay.count() > 0 && wait(fd, static_cast<int>(reply.delay.count())) != Woken::TimedOut) return;
    std::string_view rest = reply.raw;
    while (!rest.empty()) {
      const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  CannedReply reply_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace zelk::test
