#include "net/http_post.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "support/http_responder.hpp"
#include "support/temp_dir.hpp"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpResponder;

struct Decoded {
  std::string_view body;
  std::string_view expected;
};

TEST(DecodeChunkedBody, Table) {
  const Decoded cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"5\r\nhel", ""},                                          // the chunk is cut short
      {"1a;x=y\r\nabc", "1a;x=y\r\nabc"},                        // an extension makes the size line bad
      {"3\r\nabc\r\n1a;x\r\nrest", "abc1a;x\r\nrest"},           // kept from the bad line on
      {"0005\r\nhello\r\n0\r\n\r\n", "hello"},                   // leading zeros
      {"+5\r\nhello\r\n0\r\n\r\n", "hello"},                     // a "+" is allowed on the size line
      {" 3 \r\nabc\r\n0\r\n\r\n", "abc"},                        // white space around the size is trimmed
      {"-3\r\nabc", "-3\r\nabc"},                                //
      {"\r\nabc", "\r\nabc"},                                    // an empty size line
      {"beef\r\nstew", ""},                                      // 0xBEEF bytes do not remain
      {"face value\r\n", "face value\r\n"},                      //
      {"ffffffffffffffff\r\nabc", ""},                           // fits 64 bits, more than remains
      {"10000000000000000\r\nabc", "10000000000000000\r\nabc"},  // overflows 64 bits
      {"3\r\nabcXY1\r\nd\r\n0\r\n\r\n", "abcd"},                 // the two bytes after the data are skipped
      {"3\r\nabc\r\n0\r\nTrailer: 1\r\n\r\n", "abc"},            // trailers are dropped
      {"3\r\nabc", "abc"},                                       // no line after the last chunk
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunked_body(c.body), c.expected) << c.body;
}

TEST(ReadReply, StatusAndBody) {
  struct Case {
    std::string_view raw;
    std::optional<std::uint16_t> status;
    std::string_view body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n{\"a\":1}", 500, "{\"a\":1}"},
      {"HTTP/1.0 404\r\n\r\nnope", 404, "nope"},
      {"{}", std::nullopt, "{}"},  // no blank line: all of it is the body
      {"", std::nullopt, ""},
      {"garbage\r\n\r\nbody", std::nullopt, "body"},
      {"HTTP/1.1 2000 X\r\n\r\nb", std::nullopt, "b"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "hello world"},
      {"HTTP/1.1 200 OK\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", 200,
       " 5\r\nhello\r\n0\r\n\r\n"},  // no hex digit first
      {"HTTP/1.1 200 OK\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", 200, "+5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\nbeef\r\nstew", 200, ""},  // decoded although it is no chunked body
      {"HTTP/1.1 200 OK\r\n\r\na\xff"
       "b",
       200,
       "a\xEF\xBF\xBD"
       "b"},
      // A character split across two chunks is whole again: chunks are cut on bytes.
      {"HTTP/1.1 200 OK\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n", 200, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const auto reply = read_reply(c.raw);
    EXPECT_EQ(reply.status, c.status) << c.raw;
    EXPECT_EQ(reply.body, c.body) << c.raw;
  }
}

class HttpPostTest : public ::testing::Test {
 protected:
  std::string socket() const { return (dir_ / "svc" / "rpc.sock").string(); }

  PostRequest request(std::optional<std::uint64_t> deadline_ms = std::nullopt) const {
    PostRequest r;
    r.socket_path = socket();
    r.path = "/rpc";
    r.body = R"({"x":"é"})";
    r.deadline_ms = deadline_ms;
    return r;
  }

  // Runs one post to its end; nothing when it ended by an exception.
  std::optional<PostResult> post(PostRequest r, asio::cancellation_slot slot = {}) {
    std::optional<PostResult> out;
    asio::co_spawn(io_, http_post_unix(std::move(r)),
                   asio::bind_cancellation_slot(slot, [&](std::exception_ptr e, PostResult result) {
                     if (!e) out = std::move(result);
                   }));
    io_.run();
    io_.restart();
    return out;
  }

  zelk::testing::TempDir tmp_{"zelk-post"};
  const std::filesystem::path dir_ = tmp_.path();
  asio::io_context io_;
};

TEST_F(HttpPostTest, SendsTheFixedRequestAndReadsTheReplyToTheEnd) {
  HttpResponder server(socket());
  server.reply(CannedReply::http(500, R"({"error":"x"})"));
  auto result = post(request());
  ASSERT_TRUE(result && *result) << (result ? (*result).error().message : "aborted");
  EXPECT_EQ((*result)->status, 500);
  EXPECT_EQ((*result)->body, R"({"error":"x"})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head,
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\nConnection: close");  // bytes, not characters
  EXPECT_EQ(seen[0].body, R"({"x":"é"})");
}

TEST_F(HttpPostTest, ReplyShapesAsServed) {
  HttpResponder server(socket());
  struct Case {
    std::string raw;
    std::string body;
  };
  const Case cases[] = {
      {"", ""},  // closed without a byte
      {"{}", "{}"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'a'), std::string(100000, 'a')},  // grows past 4 KiB
      {"HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
  };
  for (const auto& c : cases) {
    CannedReply reply;
    reply.raw = c.raw;
    server.reply(reply);
    auto result = post(request());
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->body, c.body);
  }
}

TEST_F(HttpPostTest, TransportErrors) {
  {
    auto missing = post(request());
    ASSERT_TRUE(missing && !*missing);
    EXPECT_FALSE(missing->error().timed_out());
    EXPECT_EQ(missing->error().message, "No such file or directory (os error 2)");
  }
  {
    auto r = request();
    r.socket_path = (dir_ / std::string(200, 'a')).string();
    auto too_long = post(r);
    ASSERT_TRUE(too_long && !*too_long);
    EXPECT_FALSE(too_long->error().message.empty());
  }
  HttpResponder server(socket());
  {
    CannedReply reply;
    reply.close_unread = true;  // a close with the request unread resets the connection
    server.reply(reply);
    auto reset = post(request());
    ASSERT_TRUE(reset && !*reset);
    EXPECT_FALSE(reset->error().timed_out());
    EXPECT_NE(reset->error().message.find("(os error"), std::string::npos) << reset->error().message;
  }
  {
    server.reply(CannedReply::http(200, std::string(100, 'b')));
    auto r = request();
    r.max_reply = 64;
    auto large = post(r);
    ASSERT_TRUE(large && !*large);
    EXPECT_EQ(large->error().message, "reply larger than 64 bytes");
  }
}

TEST_F(HttpPostTest, DeadlineCoversTheExchangeAndDropsTheConnection) {
  HttpResponder server(socket());
  CannedReply hang;
  hang.hang = true;
  server.reply(hang);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = post(request(50));
  ASSERT_TRUE(timed_out && !*timed_out);
  EXPECT_TRUE(timed_out->error().timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The server serves one connection at a time: the next reply comes only once the abandoned
  // connection was closed. A reply in time wins over the deadline.
  CannedReply late = CannedReply::http(200, "{}");
  late.delay = 30ms;
  server.reply(late);
  auto in_time = post(request(10000));
  ASSERT_TRUE(in_time && *in_time);
  EXPECT_EQ((*in_time)->body, "{}");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpPostTest, DeadlineLongerThanTheClockCanHoldStillWaits) {
  HttpResponder server(socket());
  CannedReply late = CannedReply::http(200, "{}");
  late.delay = 30ms;
  server.reply(late);
  auto result = post(request(UINT64_MAX));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->body, "{}");
}

TEST_F(HttpPostTest, AbortEndsTheCallWithoutAResultAndClosesTheConnection) {
  HttpResponder server(socket());
  CannedReply hang;
  hang.hang = true;
  server.reply(hang);
  asio::cancellation_signal abort;
  asio::steady_timer soon(io_, 30ms);
  soon.async_wait([&](auto) { abort.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(post(request(), abort.slot()));

  server.reply(CannedReply::http(200, "{}"));
  auto next = post(request(10000));
  ASSERT_TRUE(next && *next);
}

}  // namespace
}  // namespace zelk::net
