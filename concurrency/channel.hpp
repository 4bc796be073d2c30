#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>

namespace primesearch {

// A rendezvous channel of signed 64-bit integers: it has no buffer, so a value passes only when a
// receiver takes it. It is never closed.
//
// Senders are coroutines. `co_await chani.send(v)` parks the sender in the channel's queue of waiting
// senders and returns the thread that ran it to its caller (a pool worker goes on to other tasks); the
// sender stays suspended until a receiver takes v. Receivers never wait: tryReceive answers at once.
//
// Parking is lock-free: a sender pushes itself onto a stack with one compare-and-swap. A receiver
// that runs out of senders it already holds takes the whole stack with one exchange and reverses it;
// since the stack's order is the order in which the pushes took effect, the reversed stack lists
// the senders oldest first, and every sender still on the stack is younger than all of them.
class Channel {
 public:
  class SendOperation;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Destroys the frames of the senders still parked; their values are never taken.
  ~Channel();

  // The awaitable for one send. The operation lives in the sender's frame while it is parked, so a
  // send allocates nothing.
  [[nodiscard]] SendOperation send(std::int64_t value) noexcept;

  // Returns at once. If a sender is parked, takes the value of the one that has waited longest, then
  // resumes that sender on the calling thread before returning the value. Returns std::nullopt when
  // no sender is parked. A sender whose send is still under way on another thread may be missed; it
  // is taken by a later call.
  std::optional<std::int64_t> tryReceive();

 private:
  void park(SendOperation& sender) noexcept;

  // Parked senders, newest first, linked through SendOperation::next_.
  std::atomic<SendOperation*> newestParked_{nullptr};
  // Serialises receivers; uncontended when, as in the search, one thread receives.
  std::mutex receiving_;
  // Senders taken off the stack, oldest first; guarded by receiving_.
  SendOperation* oldestTaken_ = nullptr;
};

class Channel::SendOperation {
 public:
  bool await_ready() const noexcept { return false; }
  // Once park() has pushed the operation, a receiver may resume and destroy the frame at any moment,
  // so nothing here touches the operation after park() returns.
  void await_suspend(std::coroutine_handle<> sender) noexcept {
    sender_ = sender;
    channel_.park(*this);
  }
  void await_resume() const noexcept {}

 private:
  friend class Channel;
  SendOperation(Channel& channel, std::int64_t value) noexcept : channel_(channel), value_(value) {}

  Channel& channel_;
  std::int64_t value_;
  std::coroutine_handle<> sender_;
  SendOperation* next_ = nullptr;
};

inline Channel::SendOperation Channel::send(std::int64_t value) noexcept {
  return SendOperation(*this, value);
}

}  // namespace primesearch
