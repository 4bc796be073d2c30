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
  Channel channel(4);
  EXPECT_EQ(std::nullopt, channel.tryReceive());
  EXPECT_EQ(std::nullopt, channel.tryReceive());
}

TEST(ChannelTest, SendCompletesOnlyAfterTheValueIsTaken) {
  Channel channel(4);
  bool sendCompleted = false;
  parkSender(channel, 42, sendCompleted);
  EXPECT_FALSE(sendCompleted);
  EXPECT_FALSE(sendCompleted);

  EXPECT_EQ(std::optional<std::int64_t>(42), channel.tryReceive());
  // The taken sender resumes when the receiver next calls.
  EXPECT_EQ(std::nullopt, channel.tryReceive());
  EXPECT_TRUE(sendCompleted);
}

TEST(ChannelTest, WaitingSendersAreTakenOldestFirst) {
  Channel channel(4);
  bool completed[4] = {};
  const std::int64_t values[4] = {30, 0, 10, 20};
  for (int sender = 0; sender < 4; ++sender) {
    parkSender(channel, values[sender], completed[sender]);
  }
  for (int sender = 0; sender < 4; ++sender) {
    EXPECT_EQ(std::optional<std::int64_t>(values[sender]), channel.tryReceive());
    for (int later = sender; later < 4; ++later) {
      EXPECT_FALSE(completed[later]);
    }
  }
  EXPECT_EQ(std::nullopt, channel.tryReceive());
  EXPECT_TRUE(completed[0] && completed[1] && completed[2] && completed[3]);
}

TEST(ChannelTest, SendersAreTakenAcrossManyLapsOfTheRing) {
  Channel channel(2);
  for (std::int64_t value = 1; value <= 10; ++value) {
    bool completed[2] = {};
    parkSender(channel, value, completed[0]);
    parkSender(channel, -value, completed[1]);
    EXPECT_EQ(std::optional<std::int64_t>(value), channel.tryReceive());
    EXPECT_EQ(std::optional<std::int64_t>(-value), channel.tryReceive());
    EXPECT_EQ(std::nullopt, channel.tryReceive());
    EXPECT_TRUE(completed[0] && completed[1]);
  }
}

struct DestructionFlag {
  bool* destroyed;
  ~DestructionFlag() { *destroyed = true; }
};

DetachedTask sendHolding(Channel& channel, bool& frameDestroyed) {
  const DestructionFlag flag{&frameDestroyed};
  co_await channel.send(7);
}

TEST(ChannelTest, DestroyingTheChannelEndsEverySender) {
  bool parkedDestroyed = false;
  bool takenCompleted = false;
  {
    Channel channel(4);
    parkSender(channel, 1, takenCompleted);
    sendHolding(channel, parkedDestroyed).release().resume();
    EXPECT_EQ(std::optional<std::int64_t>(1), channel.tryReceive());
    EXPECT_FALSE(takenCompleted);
    EXPECT_FALSE(parkedDestroyed);
  }
  EXPECT_TRUE(takenCompleted);
  EXPECT_TRUE(parkedDestroyed);
}

DetachedTask sendValue(Channel& channel, std::int64_t value) { co_await channel.send(value); }

TEST(ChannelTest, ManySendersOnManyThreadsAreEachReceivedOnce) {
  constexpr std::int64_t kSenders = 20'000;
  constexpr std::int64_t kMostWaiting = 32;
  Channel channel(kMostWaiting);
  TaskPool pool(4);
  std::vector<int> timesReceived(kSenders, 0);
  std::int64_t started = 0;
  std::int64_t received = 0;

  // As the search does: start senders while fewer than the channel's room are outstanding, and
  // take what is ready otherwise, so that senders park and leave in every interleaving.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kSenders && std::chrono::steady_clock::now() < deadline) {
    if (started < kSenders && started - received < kMostWaiting) {
      pool.start(sendValue(channel, started++));
    } else if (const std::optional<std::int64_t> value = channel.tryReceive()) {
      ASSERT_GE(*value, 0);
      ASSERT_LT(*value, kSenders);
      ++timesReceived[static_cast<std::size_t>(*value)];
      ++received;
    }
  }
  ASSERT_EQ(kSenders, received);
  for (std::int64_t value = 0; value < kSenders; ++value) {
    EXPECT_EQ(1, timesReceived[static_cast<std::size_t>(value)]) << "value " << value;
  }
}

}  // namespace
}  // namespace primesearch
