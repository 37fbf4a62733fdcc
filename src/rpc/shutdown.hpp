// The shutdown channel: a single-value watch cell through which system.shutdown asks the daemon to
// stop. It holds the latest request and a version that every store increments; its one receiver is
// woken by a store or by the release of the last sender, which closes the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace zelk::rpc {

enum class ShutdownRequest : std::uint8_t { None = 0, Graceful = 1, Force = 2 };

namespace detail {
struct ShutdownState;
struct ShutdownSenderToken;
}  // namespace detail

// Copies share one sender: the channel closes when the last copy is gone.
class ShutdownSender {
 public:
  ShutdownSender() = default;  // sends nowhere
  // Stores the request and wakes the receiver; false (nothing stored) when the receiver is gone.
  bool send(ShutdownRequest request) const;

 private:
  friend std::pair<ShutdownSender, class ShutdownReceiver> shutdown_channel();
  std::shared_ptr<detail::ShutdownSenderToken> token_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;
  ~ShutdownReceiver();

  ShutdownRequest value() const;
  bool closed() const;
  // Calls `wake` once, on the thread that stores or releases the last sender, when the version
  // differs from the one this receiver last saw or the channel is closed; at once, on this thread,
  // when that is already so. A later call replaces a wake that has not run yet.
  void notify(std::function<void()> wake);

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

// A new channel holding ShutdownRequest::None.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel();

}  // namespace zelk::rpc
