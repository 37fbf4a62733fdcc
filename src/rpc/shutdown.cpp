#include "rpc/shutdown.hpp"

#include <mutex>

namespace zelk::rpc {

namespace detail {

struct ShutdownState {
  std::mutex mutex;
  ShutdownRequest value = ShutdownRequest::None;
  std::uint64_t version = 0;
  std::uint64_t seen = 0;  // the version the receiver last saw
  bool closed = false;
  bool receiver_alive = true;
  std::function<void()> wake;

  // Takes the pending wake under the lock, so that it runs once and outside it.
  std::function<void()> take_wake() {
    if (wake) seen = version;
    return std::exchange(wake, nullptr);
  }
};

struct ShutdownSenderToken {
  explicit ShutdownSenderToken(std::shared_ptr<ShutdownState> s) : state(std::move(s)) {}
  ShutdownSenderToken(const ShutdownSenderToken&) = delete;
  ShutdownSenderToken& operator=(const ShutdownSenderToken&) = delete;

  std::shared_ptr<ShutdownState> state;

  ~ShutdownSenderToken() {
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      wake = state->take_wake();
    }
    if (wake) wake();
  }
};

}  // namespace detail

bool ShutdownSender::send(ShutdownRequest request) const {
  if (!token_) return false;
  auto& state = *token_->state;
  std::function<void()> wake;
  {
    std::lock_guard lock(state.mutex);
    if (!state.receiver_alive) return false;
    state.value = request;
    ++state.version;
    wake = state.take_wake();
  }
  if (wake) wake();
  return true;
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->wake = nullptr;
}

ShutdownRequest ShutdownReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void ShutdownReceiver::notify(std::function<void()> wake) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->version == state_->seen && !state_->closed) {
      state_->wake = std::move(wake);
      return;
    }
    state_->seen = state_->version;
  }
  wake();
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  auto state = std::make_shared<detail::ShutdownState>();
  ShutdownSender sender;
  sender.token_ = std::make_shared<detail::ShutdownSenderToken>(state);
  return {std::move(sender), ShutdownReceiver(std::move(state))};
}

}  // namespace zelk::rpc
