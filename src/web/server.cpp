#include "web/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"
#include "web/claim.hpp"
#include "web/pty_bridge.hpp"
#include "web/routes.hpp"

namespace zelk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;
using Parser = http::request_parser<http::string_body>;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::web";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error(ec.value()) : ec.message();
}

std::optional<std::string_view> header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A request the client got wrong, as opposed to a connection that ended or timed out. A client
// that closes between requests has done nothing wrong and gets no answer.
bool is_request_fault(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream;
}

bool expects_continue(const http::fields& fields) {
  auto value = header(fields, "expect");
  return value && to_lower(*value) == "100-continue";
}

}  // namespace

struct Server::Shared {
  Shared(asio::io_context& f, asio::thread_pool& b, rpc::AppState a, Settings s, const rpc::MethodTable& m)
      : front(f), blocking(b), app(std::move(a)), settings(s), methods(m) {}

  asio::io_context& front;
  asio::thread_pool& blocking;
  rpc::AppState app;
  Settings settings;
  const rpc::MethodTable& methods;
  std::optional<Local::acceptor> acceptor;
  asio::steady_timer retry{front};
  std::unordered_set<Stream*> connections;
  std::vector<os::Fd> reserve;
  bool stopped = false;

  // Takes back what the reserve lacks, as far as descriptors are free.
  void refill_reserve(bool headroom);

  asio::awaitable<void> accept_loop(std::shared_ptr<Shared> self);
  asio::awaitable<void> session(std::shared_ptr<Shared> self, Local::socket socket);
  asio::awaitable<Reply> answer(Route route, std::string_view target, std::string_view body);
  Result<std::shared_ptr<executor::PtySession>, Reply> find_pty(Route route, const Request& req);
  asio::awaitable<Reply> answer_rpc(std::string_view body);
};

namespace {

// The reserve under the present descriptor limit: a sixteenth of it at most, so that a small
// limit is left to the jobs.
std::size_t reserve_size(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<std::size_t>(std::min<rlim_t>(wanted, limit.rlim_cur / 16));
}

// Whether a connection waits in the listener's backlog.
bool connection_waits(int listener) {
  pollfd fd{listener, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

// What one connection accepted on the reserve lets go of it: the connection and a cancel's
// descriptors.
constexpr std::size_t kReservePerAccept = 4;

// Logs what escapes a coroutine (nothing should) instead of letting it end the loop.
void report(std::exception_ptr error) {
  if (error) log::error(kTarget, "HTTP connection failed", {{"error", exception_text(error)}});
}

http::response<http::string_body> response(Reply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res(static_cast<http::status>(reply.status), version);
  if (!reply.content_type.empty())
    res.set(http::field::content_type,
            beast::string_view(reply.content_type.data(), reply.content_type.size()));
  if (!reply.allow.empty())
    res.set(http::field::allow, beast::string_view(reply.allow.data(), reply.allow.size()));
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Structured bindings and braced temporaries are kept out of the coroutines below: g++ 12
// destroys some of them twice across a suspension.
asio::awaitable<error_code> write_reply(Stream& stream, http::response<http::string_body> res,
                                        std::chrono::milliseconds timeout) {
  error_code ec;
  stream.expires_after(timeout);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

// With `headroom`, the reserve is filled only from what lies beyond as many free descriptors again
// as it holds, so that it never takes the last free ones from a request being answered; without,
// from whatever is free, for when no request is.
void Server::Shared::refill_reserve(bool headroom) {
  const std::size_t full = reserve_size(settings.descriptor_reserve);
  if (reserve.size() >= full) return;
  const std::size_t spare = headroom ? full : 0;
  std::vector<os::Fd> opened;
  while (reserve.size() + opened.size() < full + spare) {
    os::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    opened.push_back(std::move(fd));
  }
  const std::size_t kept = opened.size() > spare ? opened.size() - spare : 0;
  for (std::size_t n = 0; n < kept && reserve.size() < full; ++n) reserve.push_back(std::move(opened[n]));
}

asio::awaitable<void> Server::Shared::accept_loop(std::shared_ptr<Shared> self) {
  while (!stopped) {
    refill_reserve(true);
    error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) co_return;
    const int e = ec.value();
    if (ec && (e == EMFILE || e == ENFILE) && !connection_waits(acceptor->native_handle())) {
      // The kernel wants a free descriptor before it looks at the backlog, so an empty one reports
      // the shortage too: nothing is let go of the reserve until a connection waits for it.
      co_await acceptor->async_wait(Local::acceptor::wait_read, kTuple);
      continue;
    }
    if (ec && (e == EMFILE || e == ENFILE) && !reserve.empty()) {
      // The connection and what its request needs take a few of the reserve, the rest is kept for
      // the next ones; what a request leaves free is taken back when none is open.
      reserve.resize(reserve.size() - std::min(reserve.size(), kReservePerAccept));
      error_code ignored;
      acceptor->non_blocking(true, ignored);  // a connection that has gone meanwhile must not block the loop
      socket = acceptor->accept(ec);
    }
    if (ec) {
      log::warn(kTarget, "accept failed", {{"error", error_text(ec)}});
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The pending connection stays in the backlog until a descriptor is free again.
        retry.expires_after(settings.accept_retry);
        co_await retry.async_wait(kTuple);
      }
      continue;
    }
    asio::co_spawn(front, session(self, std::move(socket)), report);
  }
}

// The first parameter keeps the state alive in the coroutine's frame.
asio::awaitable<void> Server::Shared::session(std::shared_ptr<Shared>, Local::socket socket) {
  Stream stream(std::move(socket));
  connections.insert(&stream);
  struct Forget {
    Shared& shared;
    Stream* stream;
    ~Forget() {
      shared.connections.erase(stream);
      if (shared.connections.empty()) shared.refill_reserve(false);
    }
  } forget{*this, &stream};

  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.header_limit));
    parser.body_limit(boost::none);  // the limit is checked below, after the route and media type
    stream.expires_after(buffer.size() == 0 ? settings.idle_timeout : settings.request_timeout);
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) co_return;
    if (ec) {
      if (is_request_fault(ec)) {
        const bool too_long = ec == http::error::header_limit;
        Reply fault;
        fault.status = too_long ? 431 : 400;
        fault.content_type = "text/plain; charset=utf-8";
        fault.body = ec.message();
        co_await write_reply(stream, response(std::move(fault), 11, false), settings.write_timeout);
      }
      co_return;
    }
    const auto& req = parser.get();
    const Route where = route(std::string_view(req.method_string().data(), req.method_string().size()),
                              std::string_view(req.target().data(), req.target().size()));
    // Carried with the request; no handler reads it yet.
    [[maybe_unused]] const ZelkContext context = zelk_context(
        header(req, "x-zelk-context"), header(req, "x-zelk-claims"), header(req, "x-forwarded-prefix"));

    std::optional<Reply> refusal;
    if (where == Route::Rpc && !is_json_content_type(header(req, "content-type").value_or("")))
      refusal = unsupported_media_type();
    else if (parser.content_length() && *parser.content_length() > settings.body_limit)
      refusal = body_unreadable(true, "length limit exceeded");

    if (!refusal && !parser.is_done()) {
      if (expects_continue(req)) {
        http::response<http::empty_body> go_on(http::status::continue_, req.version());
        stream.expires_after(settings.write_timeout);
        co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopped) co_return;
      }
      parser.body_limit(settings.body_limit);
      stream.expires_after(settings.request_timeout);
      error_code bec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, bec));
      if (stopped) co_return;
      if (bec == http::error::body_limit)
        refusal = body_unreadable(true, "length limit exceeded");
      else if (is_request_fault(bec))
        refusal = body_unreadable(false, bec.message());
      else if (bec)
        co_return;  // closed or timed out
    }

    const unsigned version = req.version();
    // A body left unread cannot be skipped safely, so such a connection ends with its answer.
    const bool keep_alive = req.keep_alive() && parser.is_done();
    Reply reply;
    if (!refusal && (where == Route::JobPty || where == Route::ServicePty)) {
      auto session = find_pty(where, req);
      if (session) {
        // The connection is the terminal's from here on, and ends with it.
        co_await pty_bridge(stream, parser.release(), std::move(*session));
        co_return;
      }
      refusal = std::move(session).error();
    }
    if (refusal)
      reply = std::move(*refusal);
    else
      reply = co_await answer(where, std::string_view(req.target().data(), req.target().size()), req.body());
    if (stopped) co_return;
    auto wec =
        co_await write_reply(stream, response(std::move(reply), version, keep_alive), settings.write_timeout);
    if (wec || !keep_alive) {
      error_code ignored;
      stream.socket().shutdown(Local::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<Reply> Server::Shared::answer(Route where, std::string_view target, std::string_view body) {
  switch (where) {
    case Route::Rpc: {
      Reply reply = co_await answer_rpc(body);
      co_return reply;
    }
    case Route::Health: co_return health();
    case Route::OpenRpc: co_return openrpc_document();
    case Route::ServiceDiscovery: co_return service_discovery();
    case Route::JobPty:
    case Route::ServicePty:  // answered by the session itself
    case Route::MethodNotAllowed: co_return method_not_allowed(target);
    case Route::NotFound: break;
  }
  co_return not_found();
}

// The path check, then the handshake checks, then the lookup.
Result<std::shared_ptr<executor::PtySession>, Reply> Server::Shared::find_pty(Route where,
                                                                              const Request& req) {
  const auto segment = pty_segment(std::string_view(req.target().data(), req.target().size()));
  if (where == Route::JobPty) {
    ZELK_TRY(id, job_pty_id(segment));
    if (auto refusal = handshake_refusal(req)) return unexpected(std::move(*refusal));
    return find_job_pty(app, id);
  }
  ZELK_TRY(name, service_pty_name(segment));
  if (auto refusal = handshake_refusal(req)) return unexpected(std::move(*refusal));
  return find_service_pty(app, name);
}

asio::awaitable<Reply> Server::Shared::answer_rpc(std::string_view body) {
  auto request = read_rpc_request(body);
  if (!request) co_return std::move(request).error();
  const rpc::Method* method = methods.find(request->method);
  if (!method) co_return rpc_reply(rpc::method_not_found(*request));
  if (method->waits == rpc::Waits::No) co_return rpc_reply(rpc::call(*method, std::move(*request), app));
  // The pool gets its own copy of the request and the state; the reply resumes this coroutine on
  // the front loop. A method that waits for processes frees its thread of the pool while it does.
  const auto id = request->id;
  auto done = co_await asio::co_spawn(blocking, rpc::call_waiting(*method, std::move(*request), app), kTuple);
  if (std::get<0>(done))
    co_return rpc_reply(rpc::RpcResponse::failure(
        id, rpc::RpcError::internal("task join error: " + exception_text(std::get<0>(done)))));
  co_return rpc_reply(std::get<1>(done));
}

Server::Server(asio::io_context& front, asio::thread_pool& blocking, std::string socket_path,
               rpc::AppState app, Settings settings, const rpc::MethodTable& methods)
    : front_(front),
      path_(std::move(socket_path)),
      shared_(std::make_shared<Shared>(front, blocking, std::move(app), settings, methods)) {}

Server::~Server() { stop(); }

Result<void, std::string> Server::start() {
  auto claim = SocketClaim::take(path_);
  if (!claim) {
    shared_.reset();
    return unexpected(std::move(claim.error().text));
  }
  return start(std::move(*claim));
}

Result<void, std::string> Server::start(SocketClaim claim) {
  auto fail = [this](std::string text) -> Result<void, std::string> {
    shared_.reset();
    return unexpected(std::move(text));
  };
  if (!shared_) return unexpected(std::string("server already stopped"));

  error_code ec;
  Local::acceptor acceptor(front_);
  os::Fd listener = claim.take_listener();
  if (acceptor.assign(Local(), listener.get(), ec); ec) return fail(error_text(ec));
  (void)listener.release();

  log::info(kTarget, "HTTP/JSON-RPC server listening on Unix socket", {{"path", utf8_lossy(path_)}});
  shared_->acceptor.emplace(std::move(acceptor));
  claim_.emplace(std::move(claim));
  asio::co_spawn(front_, shared_->accept_loop(shared_), report);
  return {};
}

void Server::stop() {
  if (!shared_) return;
  auto& shared = *shared_;
  shared.stopped = true;
  error_code ignored;
  // The file goes while the socket still listens, so no other daemon finds it stale meanwhile.
  claim_.reset();
  if (shared.acceptor) shared.acceptor->close(ignored);
  shared.retry.cancel();
  for (Stream* stream : shared.connections) stream->socket().close(ignored);
  shared.app = {};
  shared_.reset();
}

}  // namespace zelk::web
