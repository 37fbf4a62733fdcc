/*
 * Speaks just enough HTTP/1.1 over a Unix stream socket to send a request and take its reply off
 * the same connection. request() sends everything first, then reads into buffer_ until the reply
 * is complete and cuts exactly those bytes out, so that leftovers stay for the next reply. call()
 * wraps this in a JSON-RPC envelope, and healthy() uses a throwaway connection. Requests on one
 * Client must follow one another, since fd_ and buffer_ have no lock.
 */
#include "client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "json/node.hpp"
#include "json/writer.hpp"

namespace zelk::bench {
namespace {

// The search starts at the first line break, which skips the status line. `value` is a view into
// `head`, so `head` must outlive it. After the last header no line break follows; the length then
// wraps to a huge count, which substr cuts to the end.
bool header_value(std::string_view head, std::string_view name, std::string_view& value) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (::strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    value = line.substr(name.size() + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return true;
  }
  return false;
}

}  // namespace

Client::Client(const std::string& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for a closing zero byte, which the zeroed addr supplies.
  if (fd_ < 0 || socket.size() >= sizeof addr.sun_path) throw std::runtime_error("socket");
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
}

Client::~Client() { ::close(fd_); }

std::string Client::request(std::string_view method, std::string_view target, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: zelk\r\n");
  if (!body.empty()) out.append("Content-Type: application/json\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  // send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer an error instead of a
  // SIGPIPE.
  for (std::size_t sent = 0; sent < out.size();) {
    const auto n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  const auto fill = [this] {
    char chunk[65536];
    const auto n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::string_view value;
  std::string reply;
  if (header_value(head, "Content-Length", value)) {
    const auto length = std::stoul(std::string(value));
    while (buffer_.size() < length) fill();
    reply = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else if (header_value(head, "Transfer-Encoding", value)) {
    for (;;) {
      std::size_t line;
      while ((line = buffer_.find("\r\n")) == std::string::npos) fill();
      // For "5\r\nhello\r\n", line is 1, the data starts at 3, and 1 + 2 + 5 + 2 = 10 bytes are
      // erased. The closing chunk of size 0 takes the same path, so its line break leaves the
      // buffer too.
      const auto size = std::stoul(buffer_.substr(0, line), nullptr, 16);
      while (buffer_.size() < line + 2 + size + 2) fill();
      reply.append(buffer_, line + 2, size);
      buffer_.erase(0, line + 2 + size + 2);
      if (size == 0) break;
    }
  }
  return reply;
}

Json Client::call(std::string_view method, const Json& params) {
  const Json request_body = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
  const auto text = request("POST", "/rpc", json::dump(request_body));
  auto reply = json::parse_value(text);
  if (!reply || !reply->contains("result"))
    throw std::runtime_error(std::string(method) + " failed: " + text.substr(0, 300));
  return (*reply)["result"];
}

bool healthy(const std::string& socket) {
  try {
    Client client(socket);
    return client.request("GET", "/health").find("ok") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zelk::bench
