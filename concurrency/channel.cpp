#include "concurrency/channel.hpp"

namespace primesearch {

Channel::~Channel() {
  SendOperation* sender = oldest_.load(std::memory_order_relaxed);
  while (sender != nullptr) {
    // The operation lives in the frame that destroy() frees.
    SendOperation* const next = sender->next_;
    sender->sender_.destroy();
    sender = next;
  }
}

void Channel::park(SendOperation& sender) {
  const std::lock_guard lock(mutex_);
  if (newest_ == nullptr) {
    oldest_.store(&sender, std::memory_order_relaxed);
  } else {
    newest_->next_ = &sender;
  }
  newest_ = &sender;
}

std::optional<std::int64_t> Channel::tryReceive() {
  // A sender that is parking right now may be missed; it has not yet waited, so "none" is a true
  // answer.
  if (oldest_.load(std::memory_order_relaxed) == nullptr) {
    return std::nullopt;
  }
  SendOperation* taken = nullptr;
  {
    const std::lock_guard lock(mutex_);
    taken = oldest_.load(std::memory_order_relaxed);
    if (taken == nullptr) {  // another receiver took it first
      return std::nullopt;
    }
    oldest_.store(taken->next_, std::memory_order_relaxed);
    if (taken->next_ == nullptr) {
      newest_ = nullptr;
    }
  }
  // Resuming lets the sender finish, which may free its frame and with it the operation.
  const std::int64_t value = taken->value_;
  taken->sender_.resume();
  return value;
}

}  // namespace primesearch
