#include "concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// What became of a sender: whether its send completed, and whether its frame was destroyed.
struct SenderEnd {
  bool completed = false;
  bool destroyed = false;
};

DetachedTask sendRecordingItsEnd(Channel& channel, std::int64_t value, SenderEnd& end) {
  const DestructionFlag flag{&end.destroyed};
  co_await channel.send(value);
  end.completed = true;
}

// A sender whose send is its last act, which records only when its frame goes.
DetachedTask sendLastRecordingItsEnd(Channel& channel, std::int64_t value, SenderEnd& end) {
  const DestructionFlag flag{&end.destroyed};
  co_await channel.sendLast(value);
}

// Senders parked in turn, each on the receiving thread ('r') or on another thread ('o'), are taken
// in the order in which they parked, however the two kinds interleave and whether or not the
// receiver's own senders outnumber the channel's room. Receiving stops halfway, so that the
// channel's end must also end the senders of both kinds still parked, without resuming them.
// Senders whose send is their last act ('l' on the receiving thread, 'L' on another) keep their
// place in that order; on the receiving thread their frames go as they park, unless the
// receiver's own room is full.
TEST(ChannelTest, SendersOnTheReceivingThreadAndOthersAreTakenInTheOrderTheyParked) {
  const struct {
    std::string threads;
    std::size_t mostWaiting;
  } cases[] = {{"rorroo", 8},   {"oorror", 8}, {"rrrr", 2}, {"rrorr", 4},
               {"orororor", 8}, {"lrlolL", 8}, {"llll", 2}, {"LrlLol", 8}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.threads);
    const std::size_t senders = test.threads.size();
    const std::size_t taken = senders / 2;
    std::vector<SenderEnd> ends(senders);
    {
      Channel channel(test.mostWaiting);
      for (std::size_t sender = 0; sender < senders; ++sender) {
        const char kind = test.threads[sender];
        auto park = [&channel, &ends, sender, kind] {
          const auto value = static_cast<std::int64_t>(sender);
          (kind == 'l' || kind == 'L' ? sendLastRecordingItsEnd(channel, value, ends[sender])
                                      : sendRecordingItsEnd(channel, value, ends[sender]))
              .release()
              .resume();
        };
        if (kind == 'r' || kind == 'l') {
          park();
        } else {
          std::thread(park).join();
        }
        // Only a last send on the receiving thread, with room in the receiver's own ring, ends
        // its sender before its value is taken; here the first mostWaiting of them have room.
        const auto ownBefore = static_cast<std::size_t>(std::count_if(
            test.threads.begin(), test.threads.begin() + static_cast<std::ptrdiff_t>(sender),
            [](char k) { return k == 'r' || k == 'l'; }));
        EXPECT_EQ(kind == 'l' && ownBefore < test.mostWaiting, ends[sender].destroyed)
            << "sender " << sender;
      }
      for (std::size_t sender = 0; sender < taken; ++sender) {
        EXPECT_EQ(std::optional<std::int64_t>(static_cast<std::int64_t>(sender)),
                  channel.tryReceive());
      }
    }
    for (std::size_t sender = 0; sender < senders; ++sender) {
      const bool last = test.threads[sender] == 'l' || test.threads[sender] == 'L';
      EXPECT_EQ(sender < taken && !last, ends[sender].completed) << "sender " << sender;
      EXPECT_TRUE(ends[sender].destroyed) << "sender " << sender;
    }
  }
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
