/*
 * Checks the channel that carries a shutdown request: a callback is used once, the latest value
 * stays readable, and the end of the last sender also wakes the receiver.
 */
#include "rpc/shutdown.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zelk::rpc {
namespace {

TEST(ShutdownChannel, WakesOncePerChangeAndKeepsTheLatestValue) {
  auto [tx, rx] = shutdown_channel();
  EXPECT_EQ(rx.value(), ShutdownRequest::None);
  int wakes = 0;
  rx.notify([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(tx.send(ShutdownRequest::Graceful));
  EXPECT_TRUE(tx.send(ShutdownRequest::Force));
  // The first send used up the callback, so the second only replaced the value.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.value(), ShutdownRequest::Force);
  rx.notify([&] { ++wakes; });  // the second store came after the wake: seen at once
  EXPECT_EQ(wakes, 2);
  rx.notify([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(rx.closed());
}

TEST(ShutdownChannel, ClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = shutdown_channel();
  bool woken = false;
  rx.notify([&] { woken = true; });
  std::optional<ShutdownSender> copy = tx;
  tx = ShutdownSender();
  EXPECT_FALSE(woken);
  copy.reset();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.value(), ShutdownRequest::None);
}

TEST(ShutdownChannel, SendingWithoutAReceiverStoresNothing) {
  // The receiver dies with the temporary pair at the end of this statement.
  auto sender = shutdown_channel().first;
  EXPECT_FALSE(sender.send(ShutdownRequest::Force));
  EXPECT_FALSE(ShutdownSender().send(ShutdownRequest::Force));
}

}  // namespace
}  // namespace zelk::rpc
