// The client that AI and MCP jobs reach their sibling services with: one HTTP/1.1 POST per
// connection over a Unix socket, the reply read until the server closes the connection, its status
// and body cut from the raw bytes and a chunked body decoded. It is not a general client: no header
// of the reply is read, nothing is kept between calls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelk::net {

// A reply is held whole in memory; one of more bytes than this (headers included) ends the call
// with an error instead of growing without bound.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

struct HttpReply {
  std::optional<std::uint16_t> status;  // from the status line, when the reply starts with one
  std::string body;                     // UTF-8; invalid sequences became U+FFFD
};

struct PostError {
  enum class Kind : std::uint8_t { Io, TimedOut };
  Kind kind = Kind::Io;
  std::string message;  // the I/O error's text; empty for a time-out

  bool timed_out() const { return kind == Kind::TimedOut; }
};

using PostResult = Result<HttpReply, PostError>;

struct PostRequest {
  std::string socket_path;
  std::string path;  // the request target, for example "/rpc"
  std::string body;  // a JSON text
  // Covers connect, write and read; without one the call waits for the server to close.
  std::optional<std::uint64_t> deadline_ms;
  std::size_t max_reply = kMaxReplyBytes;
};

// Posts the body on the calling coroutine's executor. Terminal cancellation of the caller drops the
// connection and ends the coroutine with operation_aborted, as any awaited operation does, rather
// than reporting the abort as a failure of the peer.
boost::asio::awaitable<PostResult> http_post_unix(PostRequest request);

// The request text: the fixed headers, then the body.
std::string request_text(std::string_view path, std::string_view body);

// The reply's status and body from its raw bytes: the body follows the first blank line (or is the
// whole reply when there is none) and is decoded as chunked when it starts with a hexadecimal digit
// and holds a line end. Chunks are cut on bytes, before the conversion to UTF-8.
HttpReply read_reply(std::string_view raw);

// Decodes an HTTP/1.1 chunked body. Never fails: a bad size line keeps the rest as it stands, a
// chunk cut short is dropped, trailers are dropped.
std::string decode_chunked_body(std::string_view body);

}  // namespace zelk::net
