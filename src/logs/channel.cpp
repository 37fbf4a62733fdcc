/*
 * A mutex-guarded queue between many senders and one writer. Senders append and wake the writer
 * through ready_; take_all swaps the whole queue out and wakes senders blocked on room_. Either
 * side can close: closed senders still leave their queued messages to be taken, while a closed
 * receiver discards them.
 */
#include "logs/channel.hpp"

namespace zelk::logs {

WriterChannel::Sent WriterChannel::send_line(WriteMsg&& msg, bool wait) {
  std::unique_lock lock(mutex_);
  // With capacity 0 a line passes only while the writer waits on an empty queue, so one line goes
  // through per wait.
  const auto has_room = [&] {
    return queued_lines_ < capacity_ || (capacity_ == 0 && writer_waiting_ && queue_.empty());
  };
  if (wait) room_.wait(lock, [&] { return receiver_gone_ || senders_closed_ || has_room(); });
  if (receiver_gone_ || senders_closed_) return Sent::Gone;
  if (!has_room()) return Sent::Full;
  queue_.emplace_back(std::move(msg));
  ++queued_lines_;
  accepted_.fetch_add(1, std::memory_order_acq_rel);
  // Read under the lock: a writer that is not waiting checks the queue before it sleeps, so it
  // needs no signal.
  const bool wake = writer_waiting_;
  lock.unlock();
  if (wake) ready_.notify_one();
  return Sent::Ok;
}

bool WriterChannel::send_control(WriterMsg&& msg) {
  std::unique_lock lock(mutex_);
  if (receiver_gone_ || senders_closed_) return false;
  queue_.emplace_back(std::move(msg));
  const bool wake = writer_waiting_;
  lock.unlock();
  if (wake) ready_.notify_one();
  return true;
}

void WriterChannel::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
  }
  ready_.notify_one();
  room_.notify_all();
}

WriterChannel::Taken WriterChannel::take_all(std::deque<WriterMsg>& out,
                                             std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return !queue_.empty() || senders_closed_; };
  writer_waiting_ = true;
  if (capacity_ == 0) room_.notify_all();  // a rendezvous sender may pass now
  if (deadline) {
    ready_.wait_until(lock, *deadline, ready);
  } else {
    ready_.wait(lock, ready);
  }
  writer_waiting_ = false;
  if (queue_.empty()) return senders_closed_ ? Taken::Closed : Taken::TimedOut;
  // The swap relies on an empty `out`; anything in it would land back in the queue.
  out.swap(queue_);
  const bool had_full = capacity_ > 0 && queued_lines_ >= capacity_;
  queued_lines_ = 0;
  lock.unlock();
  if (had_full || capacity_ == 0) room_.notify_all();
  return Taken::Messages;
}

void WriterChannel::close_receiver() {
  // Declared outside the locked block so that the messages are destroyed after the mutex is
  // released. Destroying an unset acknowledgement promise wakes its waiter with a broken_promise
  // error.
  std::deque<WriterMsg> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
    queued_lines_ = 0;
  }
  room_.notify_all();
}

}  // namespace zelk::logs
