#include "concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "concurrency/detached_task.hpp"
#include "concurrency/task_pool.hpp"

namespace primesearch {
namespace {

DetachedTask sendThenMark(Channel& channel, std::int64_t value, bool& sendCompleted) {
  co_await channel.send(value);
  sendCompleted = true;
}

// Runs a sender on the calling thread up to its send, where it parks.
void parkSender(Channel& channel, std::int64_t value, bool& sendCompleted) {
  sendThenMark(channel, value, sendCompleted).release().resume();
}

TEST(ChannelTest, TryReceiveOnEmptyChannelReportsNothing) {
  Channel channel;
  EXPECT_EQ(std::nullopt, channel.tryReceive());
  EXPECT_EQ(std::nullopt, channel.tryReceive());
}

TEST(ChannelTest, SendCompletesOnlyWhenTheValueIsTaken) {
  Channel channel;
  bool sendCompleted = false;
  parkSender(channel, 42, sendCompleted);
  EXPECT_FALSE(sendCompleted);

  EXPECT_EQ(std::optional<std::int64_t>(42), channel.tryReceive());
  EXPECT_TRUE(sendCompleted);
  EXPECT_EQ(std::nullopt, channel.tryReceive());
}

TEST(ChannelTest, WaitingSendersAreTakenOldestFirst) {
  Channel channel;
  bool completed[4] = {};
  const std::int64_t values[4] = {30, 0, 10, 20};
  for (int sender = 0; sender < 4; ++sender) {
    parkSender(channel, values[sender], completed[sender]);
  }
  for (int sender = 0; sender < 4; ++sender) {
    EXPECT_EQ(std::optional<std::int64_t>(values[sender]), channel.tryReceive());
    EXPECT_TRUE(completed[sender]);
    if (sender + 1 < 4) {
      EXPECT_FALSE(completed[sender + 1]);
    }
  }
  EXPECT_EQ(std::nullopt, channel.tryReceive());
}

TEST(ChannelTest, SenderParkedAfterTheQueueEmptiedIsTaken) {
  Channel channel;
  bool first = false;
  bool second = false;
  parkSender(channel, 1, first);
  EXPECT_EQ(std::optional<std::int64_t>(1), channel.tryReceive());
  parkSender(channel, 2, second);
  EXPECT_EQ(std::optional<std::int64_t>(2), channel.tryReceive());
  EXPECT_TRUE(second);
}

struct DestructionFlag {
  bool* destroyed;
  ~DestructionFlag() { *destroyed = true; }
};

DetachedTask sendHolding(Channel& channel, bool& frameDestroyed) {
  const DestructionFlag flag{&frameDestroyed};
  co_await channel.send(7);
}

TEST(ChannelTest, DestroyingTheChannelDestroysParkedSenders) {
  bool frameDestroyed = false;
  {
    Channel channel;
    sendHolding(channel, frameDestroyed).release().resume();
    EXPECT_FALSE(frameDestroyed);
  }
  EXPECT_TRUE(frameDestroyed);
}

DetachedTask sendValue(Channel& channel, std::int64_t value) { co_await channel.send(value); }

TEST(ChannelTest, ManySendersOnManyThreadsAreEachReceivedOnce) {
  constexpr std::int64_t kSenders = 20'000;
  Channel channel;
  TaskPool pool(4);
  std::vector<int> timesReceived(kSenders, 0);
  std::int64_t received = 0;

  // Receive while starting, as a driver does, so that senders park and leave in every interleaving.
  auto receiveReady = [&] {
    while (const std::optional<std::int64_t> value = channel.tryReceive()) {
      ASSERT_GE(*value, 0);
      ASSERT_LT(*value, kSenders);
      ++timesReceived[static_cast<std::size_t>(*value)];
      ++received;
    }
  };
  for (std::int64_t value = 0; value < kSenders; ++value) {
    pool.start(sendValue(channel, value));
    if (value % 7 == 0) {
      receiveReady();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kSenders && std::chrono::steady_clock::now() < deadline) {
    receiveReady();
    std::this_thread::yield();
  }
  ASSERT_EQ(kSenders, received);
  for (std::int64_t value = 0; value < kSenders; ++value) {
    EXPECT_EQ(1, timesReceived[static_cast<std::size_t>(value)]) << "value " << value;
  }
}

}  // namespace
}  // namespace primesearch
