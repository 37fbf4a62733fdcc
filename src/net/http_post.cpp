/*
 * Sends one JSON POST over a Unix socket and returns the parsed reply. http_post_unix arms an
 * optional deadline, exchange connects, writes the request and reads until the peer closes, and
 * read_reply then splits the raw text into status and body. The deadline works by closing the
 * socket, which makes the pending operation fail; the timed_out flag tells that failure from a
 * real one. Socket, timer and flag are shared with the timer's handler.
 */
#include "net/http_post.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include "base/text.hpp"

namespace zelk::net {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// Operations return their error as the first tuple element instead of throwing, so exchange can
// turn it into a PostError.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kInitialCapacity = 4096;
constexpr std::size_t kReadChunk = 16384;
// Longer deadlines are waited as this one (a century), which keeps the timer's clock from
// overflowing.
constexpr std::uint64_t kLongestDeadlineMs = 100ull * 365 * 24 * 3600 * 1000;

// The socket and the deadline that closes it, shared with the timer's handler, which may run after
// the coroutine has returned.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  Local::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

std::string error_text(const error_code& ec) {
  // System codes are errno values and get the same wording as elsewhere; other categories, such as
  // the resolver's or Asio's own, bring their own message.
  return ec.category() == boost::system::system_category() ? os_error(ec.value()) : ec.message();
}

PostError io_error(std::string message) { return PostError{PostError::Kind::Io, std::move(message)}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional "+", then hexadecimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : line) {
    const int digit = hex_value(c);
    // Checked before the shift, which would otherwise push out the top four bits: sixteen "f"
    // still fit, a seventeenth is refused.
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// "HTTP/<version> <three digits>", then the end or a space.
std::optional<std::uint16_t> status_of(std::string_view head) {
  head = head.substr(0, head.find("\r\n"));
  if (!head.starts_with("HTTP/")) return std::nullopt;
  const auto space = head.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto code = head.substr(space + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and position 12 must be a space,
  // so "2000" is no status.
  if (head.size() > space + 4 && head[space + 4] != ' ') return std::nullopt;
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// Ends an aborted caller here: the error its operations saw is its own abort, not the peer's.
void stop_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Connects, writes and reads to the end into `raw`; the error of the failing step, if any.
asio::awaitable<Result<void, PostError>> exchange(Connection& conn, const PostRequest& request,
                                                  std::string& raw) {
  Local::endpoint endpoint;
  try {
    // The constructor throws when the path is too long for a socket address; the catch makes that
    // an ordinary Io error.
    endpoint = Local::endpoint(request.socket_path);
  } catch (const boost::system::system_error& e) {
    co_return unexpected(io_error(error_text(e.code())));
  }
  auto connected = co_await conn.socket.async_connect(endpoint, kTuple);
  if (const auto ec = std::get<0>(connected)) co_return unexpected(io_error(error_text(ec)));

  const std::string text = request_text(request.path, request.body);
  auto written = co_await asio::async_write(conn.socket, asio::buffer(text), kTuple);
  if (const auto ec = std::get<0>(written)) co_return unexpected(io_error(error_text(ec)));

  raw.reserve(kInitialCapacity);
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto read = co_await conn.socket.async_read_some(asio::buffer(chunk), kTuple);
    const std::size_t n = std::get<1>(read);
    // Checked before appending, so `raw` never grows past max_reply; a reply of exactly that size
    // is accepted.
    if (raw.size() + n > request.max_reply)
      co_return unexpected(io_error(fmt::format("reply larger than {} bytes", request.max_reply)));
    raw.append(chunk.data(), n);
    const auto ec = std::get<0>(read);
    // The end of the stream is the success case, as the request asks the peer to close after its
    // reply.
    if (ec == asio::error::eof) co_return Result<void, PostError>{};
    if (ec) co_return unexpected(io_error(error_text(ec)));
  }
}

}  // namespace

// Content-Length counts the bytes of `body`. "Connection: close" matters to exchange, which reads
// until the peer closes and does not look for the reply's own length.
std::string request_text(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, body.size(), body);
}

HttpReply read_reply(std::string_view raw) {
  HttpReply reply;
  std::string_view body = raw;
  // Without a blank line the status stays absent and the whole text is taken as the body.
  if (const auto blank = raw.find("\r\n\r\n"); blank != std::string_view::npos) {
    reply.status = status_of(raw.substr(0, blank));
    body = raw.substr(blank + 4);
  }
  // Decided from the body alone, not from a header: it must begin with a hexadecimal digit and
  // contain a line end.
  const bool chunked =
      !body.empty() && hex_value(body.front()) >= 0 && body.find("\r\n") != std::string_view::npos;
  reply.body = chunked ? utf8_lossy(decode_chunked_body(body)) : utf8_lossy(body);
  return reply;
}

// "5\r\nhello\r\n0\r\n\r\n" gives "hello". A size of 0 ends the body, and so does a chunk that is
// cut short, whose data is left out.
std::string decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) break;
    const auto size = parse_chunk_size(trim(body.substr(pos, line_end - pos)));
    if (!size) {
      // A line that is no size ends the decoding, and the rest is kept as it stands.
      out.append(body.substr(pos));
      break;
    }
    if (*size == 0) break;
    const std::size_t data = line_end + 2;
    // Subtracting from the body's length, which is at least `data`, avoids the overflow that
    // adding a huge size to `data` could cause.
    if (body.size() - data < *size) break;
    out.append(body.substr(data, static_cast<std::size_t>(*size)));
    pos = data + static_cast<std::size_t>(*size) + 2;
  }
  return out;
}

// Takes the request by value so that it lives in the coroutine's frame while exchange holds a
// reference to it.
asio::awaitable<PostResult> http_post_unix(PostRequest request) {
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
  if (request.deadline_ms) {
    conn->timer.expires_after(std::chrono::milliseconds(std::min(*request.deadline_ms, kLongestDeadlineMs)));
    conn->timer.async_wait([conn](const error_code& ec) {
      // Set when the timer was cancelled because the exchange had finished first.
      if (ec) return;
      // Set before the close, so that it is already true when the failed operation resumes the
      // coroutine.
      conn->timed_out = true;
      error_code ignored;
      conn->socket.close(ignored);
    });
  }
  std::string raw;
  auto done = co_await exchange(*conn, request, raw);
  conn->timer.cancel();
  error_code ignored;
  conn->socket.close(ignored);
  // Comes after the timer and the socket are done with, because it may throw.
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  // A complete reply wins even if the deadline passed meanwhile; the flag matters only when the
  // exchange failed.
  if (!done) {
    if (conn->timed_out) co_return unexpected(PostError{PostError::Kind::TimedOut, {}});
    co_return unexpected(std::move(done).error());
  }
  co_return read_reply(raw);
}

}  // namespace zelk::net
