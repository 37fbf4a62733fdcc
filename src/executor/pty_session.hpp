// The live session of a job that runs on a pseudo-terminal, and the table of them by job id. The
// jobs loop publishes a session, feeds it every chunk of output and removes it when the process
// has exited; terminal clients on the front loop look it up, subscribe to its output, replay its
// history, write input and resize the terminal. Everything a session shares between the two loops
// sits behind its one mutex, held only to copy or queue a chunk.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "os/fd.hpp"
#include "os/pty.hpp"

namespace zelk::executor {

// The last `max` bytes of output, oldest first, in room reserved once.
class OutputRing {
 public:
  explicit OutputRing(std::size_t max);

  void push(std::string_view bytes);
  std::string snapshot() const;
  std::size_t size() const { return size_; }

 private:
  std::vector<char> buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

using Chunk = std::shared_ptr<const std::string>;

class PtySession;

// One client's queue of output chunks, made by `PtySession::subscribe` for a subscriber on the
// loop of `ex`, and used only there; the session fills it from the reader's loop. Dropping it
// unsubscribes.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  static constexpr std::size_t kCapacity = 64;  // chunks a subscriber may fall behind

  Subscription(std::shared_ptr<PtySession> session, const boost::asio::any_io_executor& ex,
               std::function<void()> on_lag);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next chunk in read order; nothing once the subscriber has fallen more than kCapacity chunks
  // behind. It never skips ahead: a lagged subscription stays empty.
  boost::asio::awaitable<std::optional<Chunk>> next();

  // Ends the subscription on its loop: next() returns nothing from now on, also one that waits,
  // and `on_lag` is not called any more.
  void close();

 private:
  friend class PtySession;
  // Runs on ex_: wakes next() and tells of a lag.
  void wake(bool lagged);

  const std::shared_ptr<PtySession> session_;
  boost::asio::steady_timer wake_;
  std::function<void()> on_lag_;  // on ex_, told at once that the subscriber lagged
  // Behind the session's mutex:
  std::deque<Chunk> queue_;
  bool lagged_ = false;  // or closed
  bool waiting_ = false;
};

class PtySession : public std::enable_shared_from_this<PtySession> {
 public:
  static constexpr std::size_t kHistoryBytes = 65536;

  // `master` is a descriptor of the terminal's controlling side that the session keeps for
  // resizing and from which each client takes its own input writer.
  explicit PtySession(os::Fd master);

  // Queues the chunk for every subscriber, never waiting for one, then appends it to the history.
  void publish(std::string_view chunk);

  // Output published from now on is queued for the subscriber, which `on_lag` (run on `ex`) tells
  // when it has fallen too far behind.
  std::shared_ptr<Subscription> subscribe(const boost::asio::any_io_executor& ex,
                                          std::function<void()> on_lag);

  // The last output, at most kHistoryBytes, oldest first.
  std::string history() const;

  // A descriptor through which a client writes input; invalid on failure (errno is kept).
  os::Fd input_writer() const { return master_.duplicate(); }
  Result<void, int> resize(const os::PtySize& size) const;

 private:
  friend class Subscription;
  const os::Fd master_;
  mutable std::mutex mutex_;
  OutputRing history_{kHistoryBytes};
  std::vector<std::weak_ptr<Subscription>> subscribers_;
};

// Job id to live session, reached from both loops.
class PtySessions {
 public:
  // An entry left under the same id is replaced.
  void insert(std::uint32_t job_id, std::shared_ptr<PtySession> session);
  // Removes the entry only while it is still that session.
  void remove(std::uint32_t job_id, const PtySession* session);
  std::shared_ptr<PtySession> find(std::uint32_t job_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<PtySession>> sessions_;
};

}  // namespace zelk::executor
