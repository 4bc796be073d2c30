#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace primesearch {

// A rendezvous channel of signed 64-bit integers: it has no buffer, so a value passes only when a
// receiver takes it. It is never closed.
//
// Senders are coroutines. `co_await chani.send(v)` parks the sender in the channel's queue of
// waiting senders and returns the thread that ran it to its caller (a pool worker goes on to other
// tasks); the sender stays suspended until the receiver takes v. The receiver never waits:
// tryReceive answers at once.
//
// The queue is a ring of slots in the order in which senders arrived, each slot holding a sender's
// value and frame on a cache line of its own, so that a receive reads one line that a sender wrote.
// It has room for `mostWaiting` senders at once, which the user bounds (the search has at most its
// task limit of checks outstanding): a sender that finds the ring full spins until the receiver
// makes room.
//
// The thread that makes the channel is its receiver. Senders that run on that thread (the search's
// driver settles most checks on its own thread) park in a ring of the receiver's own, with no
// locked instruction, each marked with how many senders had arrived in the shared ring before it;
// a receive takes from either ring in the order of arrival that those marks give.
class Channel {
 public:
  class SendOperation;

  // Called on the thread that receives.
  explicit Channel(std::size_t mostWaiting);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Resumes a sender whose value was taken and destroys the frames of senders still parked, whose
  // values are never taken.
  ~Channel();

  // The awaitable for one send; it lives in the sender's frame while it waits.
  [[nodiscard]] SendOperation send(std::int64_t value) noexcept;
  // As send(), for a sender whose send is its last act: nothing follows it but the coroutine's
  // end, with nothing in its frame whose destruction anyone sees. On the receiving thread the
  // value then waits in the receiver's ring alone and the frame goes at once, so that a take
  // resumes nobody and the frame is free for the receiver's next coroutine while still in its
  // cache. From the sender's side nothing differs: its send ends when the value is taken, and
  // what would have run then is nothing.
  [[nodiscard]] SendOperation sendLast(std::int64_t value) noexcept;

  // Returns at once. If a sender is parked, takes the value of the one that has waited longest;
  // std::nullopt when none has. A sender whose send is still under way on another thread, and
  // those that arrived after it, may be missed; they are taken by a later call.
  //
  // The sender whose value was taken is resumed, on the calling thread, at the start of the next
  // call or when the channel is destroyed, not before this call returns: the receiver fetches the
  // sender's frame into its cache now and touches it later, so that it never stalls waiting for a
  // frame that another core wrote last.
  //
  // Only the thread that made the channel receives (any number send), which lets a receive take no
  // lock.
  std::optional<std::int64_t> tryReceive();

 private:
  struct alignas(64) Slot {
    // whose turn: position + 1 once the sender at `position` has filled it, position + capacity
    // once the receiver has emptied it for the sender one lap later
    std::atomic<std::size_t> turn;
    std::int64_t value;
    std::coroutine_handle<> sender;
  };

  // A sender parked on the receiver's thread, after `sharedBefore` senders had taken a position
  // in the shared ring; no frame for a last send's.
  struct OwnSender {
    std::size_t sharedBefore;
    std::int64_t value;
    std::coroutine_handle<> sender;
  };

  // Parks `sender` in the receiver's own ring when it runs on the receiver's thread and the ring
  // has room (a null sender for a last send, whose frame the caller then destroys); returns false,
  // parking nothing, otherwise.
  bool tryParkOwn(std::int64_t value, std::coroutine_handle<> sender) noexcept;
  void park(std::int64_t value, std::coroutine_handle<> sender, bool last) noexcept;
  void parkShared(std::int64_t value, std::coroutine_handle<> sender) noexcept;
  void resumeTakenSender() noexcept;

  const std::size_t capacity_;  // a power of two
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> nextSenderPosition_{0};
  // The receiver's own.
  alignas(64) std::size_t nextReceivePosition_ = 0;
  std::coroutine_handle<> takenSender_;
  const std::thread::id receiver_;
  const std::unique_ptr<OwnSender[]> ownSenders_;  // a ring of capacity_
  std::size_t ownHead_ = 0;                        // the next to take
  std::size_t ownTail_ = 0;                        // the next to park
};

class Channel::SendOperation {
 public:
  bool await_ready() const noexcept { return false; }
  // Once parked, the sender may be resumed and destroyed at any moment (a last send's is destroyed
  // by park() itself), so nothing here touches the operation after park() returns.
  void await_suspend(std::coroutine_handle<> sender) noexcept {
    channel_.park(value_, sender, last_);
  }
  void await_resume() const noexcept {}

 private:
  friend class Channel;
  SendOperation(Channel& channel, std::int64_t value, bool last) noexcept
      : channel_(channel), value_(value), last_(last) {}

  Channel& channel_;
  std::int64_t value_;
  bool last_;
};

inline Channel::SendOperation Channel::send(std::int64_t value) noexcept {
  return SendOperation(*this, value, false);
}

inline Channel::SendOperation Channel::sendLast(std::int64_t value) noexcept {
  return SendOperation(*this, value, true);
}

inline void Channel::resumeTakenSender() noexcept {
  if (takenSender_) {
    // Resuming lets the sender finish, which may free its frame.
    std::exchange(takenSender_, {}).resume();
  }
}

inline std::optional<std::int64_t> Channel::tryReceive() {
  // The ring of the receiver's own senders is the receiving thread's alone.
  assert(std::this_thread::get_id() == receiver_);
  resumeTakenSender();
  // A sender of the receiver's own is next once every sender that took a shared position before it
  // has been taken.
  if (ownHead_ != ownTail_) {
    const OwnSender& own = ownSenders_[ownHead_ & (capacity_ - 1)];
    if (own.sharedBefore <= nextReceivePosition_) {
      takenSender_ = own.sender;
      ++ownHead_;
      return own.value;
    }
  }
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
