// The HTTP front on the daemon's Unix socket: HTTP/1.1 with keep-alive, chunked bodies and
// "Expect: 100-continue", on the front loop. A method that waits runs on the blocking pool (and
// leaves it while it awaits processes on the jobs loop) and its reply is posted back, so it delays
// no other connection. No request, stalled client, failed accept or lack of descriptors ends the
// server. Access is the socket file's mode (0770), set before it listens; the headers grant and
// refuse nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "rpc/app_state.hpp"
#include "rpc/dispatch.hpp"
#include "web/claim.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zelk::web {

struct Settings {
  std::size_t body_limit = 2 * 1024 * 1024;
  std::size_t header_limit = 16 * 1024;
  std::chrono::milliseconds request_timeout{30000};  // to read one request once it has begun
  std::chrono::milliseconds idle_timeout{120000};    // a kept-alive connection with no request
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds accept_retry{100};  // after running out of descriptors
  // Descriptors held back from the rest of the daemon and let go when a connection finds none
  // left, so that the API still accepts and answers (a cancel among them) while jobs hold every
  // other one.
  std::size_t descriptor_reserve = 32;
};

class Server {
 public:
  // `front` and `blocking` outlive the server, and `blocking` is joined before `front` is destroyed.
  // The server and its calls live on the front loop's thread (or while that loop is not running).
  Server(boost::asio::io_context& front, boost::asio::thread_pool& blocking, std::string socket_path,
         rpc::AppState app, Settings settings = {}, const rpc::MethodTable& methods = rpc::methods());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on the claimed socket. On failure the error's text, and the server state (with
  // its shutdown sender) and the claim are released.
  Result<void, std::string> start(SocketClaim claim);
  // The same on a claim of the socket path taken here (SocketClaim::take).
  Result<void, std::string> start();
  // Stops accepting, closes every connection, releases the state and the claim, which removes the
  // socket file while it is still the one bound here.
  void stop();

  const std::string& socket_path() const { return path_; }

 private:
  struct Shared;
  boost::asio::io_context& front_;
  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::optional<SocketClaim> claim_;
};

}  // namespace zelk::web
