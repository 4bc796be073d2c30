#include "concurrency/channel.hpp"

#include <bit>
#include <utility>

#include "concurrency/backoff.hpp"

namespace primesearch {

Channel::Channel(std::size_t mostWaiting)
    : capacity_(std::bit_ceil(mostWaiting < 2 ? std::size_t{2} : mostWaiting)),
      slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t position = 0; position < capacity_; ++position) {
    slots_[position].turn.store(position, std::memory_order_relaxed);
  }
}

Channel::~Channel() {
  resumeTakenSender();
  const std::size_t end = nextSenderPosition_.load(std::memory_order_acquire);
  for (std::size_t position = nextReceivePosition_; position != end; ++position) {
    Slot& slot = slots_[position & (capacity_ - 1)];
    // A sender that is still parking cannot exist here: the channel outlives its senders' sends.
    if (slot.turn.load(std::memory_order_acquire) == position + 1) {
      slot.sender.destroy();
    }
  }
}

void Channel::park(std::int64_t value, std::coroutine_handle<> sender) noexcept {
  const std::size_t position = nextSenderPosition_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = slots_[position & (capacity_ - 1)];
  Backoff backoff;
  while (slot.turn.load(std::memory_order_acquire) != position) {
    backoff.relax();  // the ring is full: more senders wait than it was built for
  }
  slot.value = value;
  slot.sender = sender;
  slot.turn.store(position + 1, std::memory_order_release);
}

void Channel::resumeTakenSender() noexcept {
  if (takenSender_) {
    // Resuming lets the sender finish, which may free its frame.
    std::exchange(takenSender_, {}).resume();
  }
}

std::optional<std::int64_t> Channel::tryReceive() {
  resumeTakenSender();
  Slot& slot = slots_[nextReceivePosition_ & (capacity_ - 1)];
  if (slot.turn.load(std::memory_order_acquire) != nextReceivePosition_ + 1) {
    return std::nullopt;
  }
  const std::int64_t value = slot.value;
  takenSender_ = slot.sender;
  __builtin_prefetch(takenSender_.address(), 1);
  slot.turn.store(nextReceivePosition_ + capacity_, std::memory_order_release);
  ++nextReceivePosition_;
  return value;
}

}  // namespace primesearch
