#include "concurrency/channel.hpp"

namespace primesearch {

Channel::~Channel() {
  for (SendOperation* list : {oldestTaken_, newestParked_.load(std::memory_order_acquire)}) {
    while (list != nullptr) {
      // The operation lives in the frame that destroy() frees.
      SendOperation* const next = list->next_;
      list->sender_.destroy();
      list = next;
    }
  }
}

void Channel::park(SendOperation& sender) noexcept {
  SendOperation* newest = newestParked_.load(std::memory_order_relaxed);
  do {
    sender.next_ = newest;
  } while (!newestParked_.compare_exchange_weak(newest, &sender, std::memory_order_release,
                                                std::memory_order_relaxed));
}

std::optional<std::int64_t> Channel::tryReceive() {
  const std::lock_guard lock(receiving_);
  if (oldestTaken_ == nullptr) {
    // Load first: an exchange on an empty stack would take the cache line from the senders.
    if (newestParked_.load(std::memory_order_relaxed) == nullptr) {
      return std::nullopt;
    }
    SendOperation* newest = newestParked_.exchange(nullptr, std::memory_order_acquire);
    while (newest != nullptr) {
      SendOperation* const next = newest->next_;
      newest->next_ = oldestTaken_;
      oldestTaken_ = newest;
      newest = next;
    }
  }
  SendOperation* const taken = oldestTaken_;
  oldestTaken_ = taken->next_;
  // Resuming lets the sender finish, which may free its frame and with it the operation.
  const std::int64_t value = taken->value_;
  taken->sender_.resume();
  return value;
}

}  // namespace primesearch
