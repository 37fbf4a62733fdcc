// The daemon's hold on its socket path, taken before anything else starts: a daemon that answers
// there keeps the path, only a socket file that nobody listens on any more is replaced, and the
// file is removed at the end only while it is still the one bound here.
#pragma once

#include <string>

#include "base/result.hpp"
#include "os/fd.hpp"

namespace zelk::web {

struct ClaimError {
  bool answered = false;  // another daemon answers on the path
  std::string text;       // "another daemon answers on {path}", or the system's error
};

class SocketClaim {
 public:
  // Makes the socket's folder, refuses a path where a connection is accepted, replaces whatever
  // else is there (a dangling link is not there: the bind then fails), binds, sets the mode 0770
  // and listens. Every step from the look to the listen holds a lock on the folder, as the removal
  // does, so two daemons that start at once never both take the path, and neither removes the
  // other's socket: a socket is listening from the moment another claim can look at it.
  static Result<SocketClaim, ClaimError> take(const std::string& path);

  SocketClaim(SocketClaim&&) noexcept = default;
  SocketClaim& operator=(SocketClaim&&) noexcept;
  SocketClaim(const SocketClaim&) = delete;
  SocketClaim& operator=(const SocketClaim&) = delete;
  // Removes the socket file while it is still the one bound here.
  ~SocketClaim();

  // The listening socket, for the server to accept on; the claim keeps the file.
  os::Fd take_listener() { return std::move(listener_); }

 private:
  SocketClaim() = default;
  void release();

  std::string path_;
  os::Fd listener_;
  // The socket file itself, opened without following it: while it is held its inode is not
  // reused, so the file at the path is the one bound here exactly when it has the same inode.
  os::Fd file_;
};

}  // namespace zelk::web
