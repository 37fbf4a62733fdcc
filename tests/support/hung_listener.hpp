// A loopback TCP listener that never accepts, its queue filled by connections of its own, so that
// a further connection to it waits until the one who makes it gives up.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/fd.hpp"

namespace zelk::testing {

class HungListener {
 public:
  HungListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // The kernel queues a connection or two beyond a backlog of 0; once one no longer completes,
    // the queue is full.
    for (int i = 0; i < 8; ++i) {
      os::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd ready{client.get(), POLLOUT, 0};
      if (::poll(&ready, 1, 200) != 1) {
        full_ = true;
        return;
      }
      queued_.push_back(std::move(client));
    }
  }

  // False when the queue could not be filled; the listener is then of no use.
  bool hangs() const { return full_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  os::Fd listener_;
  std::vector<os::Fd> queued_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

}  // namespace zelk::testing
