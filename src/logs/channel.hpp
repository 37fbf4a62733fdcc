// The writer queue: many threads send, the writer thread takes everything queued at once.
//
// Lines count against the capacity and are refused when it is reached; control messages (flush
// barriers, releases, shutdown) are never refused for room, so a reader's barrier always follows
// every line accepted before it. The queue takes memory only for what it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelk::logs {

// Append `line` (with its LF) to the day file at `path`.
struct WriteMsg {
  std::string path;
  std::string line;
};
// Write out every buffer; with an acknowledgement, a barrier: it is set once every line queued
// before it is on disk and its new sources are known.
struct FlushMsg {
  std::optional<std::promise<void>> ack;
};
// A deletion removed these day files: close them, so that later lines reach new files.
struct ReleaseMsg {
  std::vector<std::string> paths;
};
// Write everything still queued, flush, acknowledge and end.
struct ShutdownMsg {
  std::promise<void> ack;
};
using WriterMsg = std::variant<WriteMsg, FlushMsg, ReleaseMsg, ShutdownMsg>;

class WriterChannel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Sent : std::uint8_t { Ok, Full, Gone };
  enum class Taken : std::uint8_t { Messages, TimedOut, Closed };

  explicit WriterChannel(std::uint64_t capacity) : capacity_(capacity) {}

  // A line, refused when the queue holds `capacity` lines (with capacity 0, unless the writer is
  // waiting on an empty queue); with `wait`, waits for room instead.
  Sent send_line(WriteMsg&& msg, bool wait);
  // A control message; false when the writer has gone or the senders are closed.
  bool send_control(WriterMsg&& msg);
  // The senders are done: the writer ends once it has taken the rest.
  void close_senders();

  // Moves everything queued into `out` (empty on entry), waiting until `deadline` for a message.
  Taken take_all(std::deque<WriterMsg>& out, std::optional<Clock::time_point> deadline);
  // The writer has ended: later sends fail and queued messages are dropped.
  void close_receiver();

  // Lines accepted so far, and lines the writer has handled and written out.
  std::uint64_t accepted() const { return accepted_.load(std::memory_order_acquire); }
  std::uint64_t flushed() const { return flushed_.load(std::memory_order_acquire); }
  void set_flushed(std::uint64_t lines) { flushed_.store(lines, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;  // the writer waits for messages
  std::condition_variable room_;   // senders that wait for room
  std::deque<WriterMsg> queue_;
  std::uint64_t queued_lines_ = 0;
  std::uint64_t capacity_;
  bool writer_waiting_ = false;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> flushed_{0};
};

}  // namespace zelk::logs
