#include "concurrency/channel.hpp"

#include <bit>
#include <utility>

#include "concurrency/backoff.hpp"

namespace primesearch {

Channel::Channel(std::size_t mostWaiting)
    : capacity_(std::bit_ceil(mostWaiting < 2 ? std::size_t{2} : mostWaiting)),
      slots_(std::make_unique<Slot[]>(capacity_)),
      receiver_(std::this_thread::get_id()),
      ownSenders_(std::make_unique<OwnSender[]>(capacity_)) {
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
  for (; ownHead_ != ownTail_; ++ownHead_) {
    if (const std::coroutine_handle<> sender = ownSenders_[ownHead_ & (capacity_ - 1)].sender) {
      sender.destroy();
    }
  }
}

bool Channel::tryParkOwn(std::int64_t value, std::coroutine_handle<> sender) noexcept {
  // A full ring of the receiver's own cannot empty while its thread waits, so such a sender takes
  // the shared ring, whose receives this ring's marks order anyway.
  if (std::this_thread::get_id() != receiver_ || ownTail_ - ownHead_ == capacity_) {
    return false;
  }
  // A plain load, not the shared ring's read-modify-write: on the receiver's thread, nothing else
  // of this ring is shared.
  ownSenders_[ownTail_ & (capacity_ - 1)] = {
      .sharedBefore = nextSenderPosition_.load(std::memory_order_relaxed),
      .value = value,
      .sender = sender};
  ++ownTail_;
  return true;
}

void Channel::park(std::int64_t value, std::coroutine_handle<> sender, bool last) noexcept {
  if (!tryParkOwn(value, last ? std::coroutine_handle<>{} : sender)) {
    parkShared(value, sender);
  } else if (last) {
    sender.destroy();
  }
}

void Channel::parkShared(std::int64_t value, std::coroutine_handle<> sender) noexcept {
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

}  // namespace primesearch
