#include "executor/pty_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace zelk::executor {

namespace asio = boost::asio;

OutputRing::OutputRing(std::size_t max) : buf_(max) {}

void OutputRing::push(std::string_view bytes) {
  const std::size_t max = buf_.size();
  if (bytes.size() >= max) {
    std::memcpy(buf_.data(), bytes.data() + bytes.size() - max, max);
    head_ = 0;
    size_ = max;
    return;
  }
  // Appended at the tail, in at most two pieces; what overflows pushes the head on.
  std::size_t tail = (head_ + size_) % max;
  const std::size_t first = std::min(bytes.size(), max - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  const std::size_t total = size_ + bytes.size();
  if (total > max) head_ = (head_ + total - max) % max;
  size_ = std::min(total, max);
}

std::string OutputRing::snapshot() const {
  std::string out(size_, '\0');
  const std::size_t first = std::min(size_, buf_.size() - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), size_ - first);
  return out;
}

Subscription::Subscription(std::shared_ptr<PtySession> session, const asio::any_io_executor& ex,
                           std::function<void()> on_lag)
    : session_(std::move(session)),
      wake_(ex, asio::steady_timer::time_point::max()),
      on_lag_(std::move(on_lag)) {}

Subscription::~Subscription() {
  std::lock_guard lock(session_->mutex_);
  std::erase_if(session_->subscribers_, [](const auto& weak) { return weak.expired(); });
}

asio::awaitable<std::optional<Chunk>> Subscription::next() {
  for (;;) {
    std::optional<Chunk> chunk;
    bool lagged = false;
    {
      std::lock_guard lock(session_->mutex_);
      lagged = lagged_;
      if (!lagged && !queue_.empty()) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      waiting_ = !lagged && !chunk;
    }
    if (lagged) co_return std::nullopt;
    if (chunk) co_return chunk;
    // The wake is posted to this loop, so it cannot run before this wait has begun.
    (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Subscription::close() {
  on_lag_ = nullptr;
  {
    std::lock_guard lock(session_->mutex_);
    lagged_ = true;
    queue_.clear();
  }
  wake_.cancel();
}

void Subscription::wake(bool lagged) {
  wake_.cancel();
  if (lagged && on_lag_) on_lag_();
}

PtySession::PtySession(os::Fd master) : master_(std::move(master)) {}

void PtySession::publish(std::string_view bytes) {
  auto chunk = std::make_shared<const std::string>(bytes);
  // Held past the lock: a subscription whose client has just gone may end here, and its end takes
  // the lock.
  std::vector<std::shared_ptr<Subscription>> subscribers;
  std::vector<std::pair<Subscription*, bool>> woken;
  {
    std::lock_guard lock(mutex_);
    subscribers.reserve(subscribers_.size());
    for (const auto& weak : subscribers_) {
      auto sub = weak.lock();
      if (!sub || sub->lagged_) continue;
      if (sub->queue_.size() == Subscription::kCapacity) {
        // What it has not taken is dropped: a lagging subscriber costs nothing more.
        sub->lagged_ = true;
        sub->queue_.clear();
        woken.emplace_back(sub.get(), true);
      } else {
        sub->queue_.push_back(chunk);
        if (std::exchange(sub->waiting_, false)) woken.emplace_back(sub.get(), false);
      }
      subscribers.push_back(std::move(sub));
    }
    history_.push(bytes);
  }
  for (const auto& entry : woken) {
    auto sub = entry.first->shared_from_this();
    const bool lagged = entry.second;
    asio::post(sub->wake_.get_executor(), [sub, lagged] { sub->wake(lagged); });
  }
}

std::shared_ptr<Subscription> PtySession::subscribe(const asio::any_io_executor& ex,
                                                    std::function<void()> on_lag) {
  auto sub = std::make_shared<Subscription>(shared_from_this(), ex, std::move(on_lag));
  std::lock_guard lock(mutex_);
  subscribers_.push_back(sub);
  return sub;
}

std::string PtySession::history() const {
  std::lock_guard lock(mutex_);
  return history_.snapshot();
}

Result<void, int> PtySession::resize(const os::PtySize& size) const {
  return os::resize_pty(master_.get(), size);
}

void PtySessions::insert(std::uint32_t job_id, std::shared_ptr<PtySession> session) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(job_id, std::move(session));
}

void PtySessions::remove(std::uint32_t job_id, const PtySession* session) {
  std::shared_ptr<PtySession> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(job_id);
  if (it == sessions_.end() || it->second.get() != session) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

std::shared_ptr<PtySession> PtySessions::find(std::uint32_t job_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(job_id);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace zelk::executor
