// The terminal bridge: a WebSocket on an HTTP connection of the front attached to a job's
// terminal session. The client gets the history first, then every chunk of live output as one
// binary frame; its binary frames are the terminal's input and its text frames may resize it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "executor/pty_session.hpp"
#include "web/routes.hpp"

namespace zelk::web {

using LocalStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The handshake checks of a terminal route, made before its session is looked up: 400 for a
// request that is not a WebSocket upgrade of version 13 with a key.
std::optional<Reply> handshake_refusal(const Request& req);

// Accepts the upgrade on the connection and runs the attachment until the client closes, a send or
// an input write fails, or the client falls too far behind the output. The connection is left to
// the caller to close.
boost::asio::awaitable<void> pty_bridge(LocalStream& stream, Request req,
                                        std::shared_ptr<executor::PtySession> session);

}  // namespace zelk::web
