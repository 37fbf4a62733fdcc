// A kept-alive HTTP/1.1 connection to the daemon's Unix socket, blocking and single-threaded, for
// the benchmark driver: it sends one request at a time and reads the whole reply.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace zelk::bench {

class Client {
 public:
  // Connects at once; throws when the socket does not accept.
  explicit Client(const std::string& socket);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The body of the reply to a request of `method` for `target`; throws on a broken connection.
  std::string request(std::string_view method, std::string_view target, std::string_view body = {});
  // The result of a JSON-RPC call; throws on an error reply.
  Json call(std::string_view method, const Json& params = Json::object());

 private:
  int fd_ = -1;
  std::string buffer_;  // bytes read past the end of the previous reply
  std::uint64_t next_id_ = 1;
};

// True when a connection to the socket accepts and GET /health answers.
bool healthy(const std::string& socket);

}  // namespace zelk::bench
