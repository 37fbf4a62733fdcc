#include "web/pty_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>

#include "base/text.hpp"

namespace zelk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using WebSocket = websocket::stream<LocalStream&>;

namespace {

// One input frame is written whole before the next is read, so a client holds at most this much.
constexpr std::size_t kMaxFrame = 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::optional<std::string_view> field(const Request& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Reply bad_handshake(std::string body) { return Reply{400, "text/plain; charset=utf-8", std::move(body)}; }

// The two halves of an attachment end together: the first to end stops the other.
struct Halves {
  explicit Halves(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  int running = 0;
};

asio::awaitable<void> forward_output(WebSocket& ws, std::shared_ptr<executor::Subscription> sub) {
  for (;;) {
    auto chunk = co_await sub->next();
    if (!chunk) co_return;  // fell behind, or the attachment ends
    error_code ec;
    co_await ws.async_write(asio::buffer(**chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> handle_input(WebSocket& ws, asio::posix::stream_descriptor& terminal,
                                   const executor::PtySession& session) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed by the client, or failed
    if (ws.got_binary()) {
      // A terminal whose program reads no input holds this client's next frame, and no one else.
      co_await asio::async_write(terminal, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    } else if (auto size = resize_request(beast::buffers_to_string(buffer.data()))) {
      (void)session.resize(*size);
    }
  }
}

}  // namespace

std::optional<Reply> handshake_refusal(const Request& req) {
  if (!websocket::is_upgrade(req))
    return bad_handshake("Connection header did not include 'upgrade' or Upgrade header is not 'websocket'");
  if (field(req, http::field::sec_websocket_version) != "13")
    return bad_handshake("WebSocket version header did not include '13'");
  if (!field(req, http::field::sec_websocket_key)) return bad_handshake("Missing WebSocket key header");
  return std::nullopt;
}

asio::awaitable<void> pty_bridge(LocalStream& stream, Request req,
                                 std::shared_ptr<executor::PtySession> session) {
  const auto ex = co_await asio::this_coro::executor;
  os::Fd writer = session->input_writer();
  if (!writer) co_return;
  asio::posix::stream_descriptor terminal(ex, writer.release());

  stream.expires_never();  // the WebSocket keeps its own time for the handshake
  WebSocket ws(stream);
  websocket::stream_base::timeout timeout{kHandshakeTimeout, websocket::stream_base::none(), false};
  ws.set_option(timeout);
  ws.read_message_max(kMaxFrame);
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.binary(true);

  // Subscribed before the history is copied, so no chunk falls between the two. A client that
  // falls behind is cut off at once, even while a send to it is stuck.
  auto on_lag = [&stream] { stream.cancel(); };
  auto sub = session->subscribe(ex, on_lag);
  const std::string history = session->history();
  if (!history.empty()) {
    co_await ws.async_write(asio::buffer(history), asio::redirect_error(asio::use_awaitable, ec));
  }

  auto halves = std::make_shared<Halves>(ex);
  auto ended = [halves](std::exception_ptr) {
    --halves->running;
    halves->done.cancel();
  };
  halves->running = 2;
  asio::co_spawn(ex, forward_output(ws, sub), ended);
  asio::co_spawn(ex, handle_input(ws, terminal, *session), ended);
  while (halves->running == 2) (void)co_await halves->done.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first half has ended: stop the other where it waits.
  sub->close();
  stream.cancel();
  terminal.cancel();
  while (halves->running > 0) (void)co_await halves->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelk::web
