#include "concurrency/task_pool.hpp"

#include <sched.h>

#include <array>
#include <chrono>
#include <new>

#include "concurrency/backoff.hpp"

namespace primesearch {

std::size_t availableProcessors() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? reported : 1;
}

// A bounded multi-producer, multi-consumer queue of task frames (D. Vyukov's design): each slot
// carries a sequence number that says whose turn it is, so a push or a pop is one compare-and-swap
// on a position plus a release store on the slot, and nobody ever waits for a lock holder.
class TaskPool::RunQueue {
 public:
  RunQueue() {
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      slots_[index].sequence.store(index, std::memory_order_relaxed);
    }
  }

  bool tryPush(std::coroutine_handle<> task) noexcept {
    std::size_t position = pushPosition_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % kQueueCapacity];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
      if (lag == 0) {
        if (pushPosition_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
          slot.task = task;
          slot.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lag < 0) {
        return false;  // full: the slot still holds a task from one lap ago
      } else {
        position = pushPosition_.load(std::memory_order_relaxed);
      }
    }
  }

  std::coroutine_handle<> tryPop() noexcept {
    std::size_t position = popPosition_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % kQueueCapacity];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - (position + 1));
      if (lag == 0) {
        if (popPosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          const std::coroutine_handle<> task = slot.task;
          slot.sequence.store(position + kQueueCapacity, std::memory_order_release);
          return task;
        }
      } else if (lag < 0) {
        return {};  // empty
      } else {
        position = popPosition_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence;
    std::coroutine_handle<> task;
  };
  static constexpr std::size_t kCacheLine = 64;

  std::array<Slot, kQueueCapacity> slots_;
  alignas(kCacheLine) std::atomic<std::size_t> pushPosition_{0};
  alignas(kCacheLine) std::atomic<std::size_t> popPosition_{0};
};

TaskPool::TaskPool(std::size_t workerCount) : queue_(std::make_unique<RunQueue>()) {
  workers_.reserve(workerCount);
  for (std::size_t index = 0; index < workerCount; ++index) {
    workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  }
}

TaskPool::~TaskPool() {
  for (std::jthread& worker : workers_) {
    worker.request_stop();
  }
  wakeAll();
  workers_.clear();  // joins
  while (const std::coroutine_handle<> task = queue_->tryPop()) {
    task.destroy();
  }
}

void TaskPool::start(DetachedTask task) {
  const std::coroutine_handle<> frame = task.release();
  Backoff backoff;
  while (!queue_->tryPush(frame)) {
    backoff.relax();
  }
  // A read-modify-write, not a load: all of them on sleepers_ are ordered, so either this one comes
  // after a worker's count of itself as a sleeper and sees it, or it comes before, and then that
  // worker, which looks at the queue after counting itself, sees this task there.
  if (sleepers_.fetch_add(0, std::memory_order_acq_rel) != 0) {
    wakeSignal_.fetch_add(1, std::memory_order_release);
    wakeSignal_.notify_one();
  }
}

void TaskPool::wakeAll() noexcept {
  wakeSignal_.fetch_add(1, std::memory_order_release);
  wakeSignal_.notify_all();
}

void TaskPool::work(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::coroutine_handle<> task = spinForTask(stop);
    if (!task) {
      task = sleepForTask(stop);
    }
    if (task) {
      task.resume();
    }
  }
}

std::coroutine_handle<> TaskPool::spinForTask(const std::stop_token& stop) {
  // Long enough to bridge the gap between the end of one short task and the start of the next.
  constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
  constexpr int kPollsPerClockRead = 32;

  Backoff backoff;
  const auto sleepAt = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  do {
    for (int poll = 0; poll < kPollsPerClockRead; ++poll) {
      if (const std::coroutine_handle<> task = queue_->tryPop()) {
        return task;
      }
      backoff.relax();
    }
  } while (!stop.stop_requested() && std::chrono::steady_clock::now() < sleepAt);
  return {};
}

std::coroutine_handle<> TaskPool::sleepForTask(const std::stop_token& stop) {
  // See start() for why a task pushed while this worker falls asleep is never missed. A wake-up
  // signalled after the read of `signal` makes the wait below return at once.
  sleepers_.fetch_add(1, std::memory_order_acq_rel);
  const std::uint32_t signal = wakeSignal_.load(std::memory_order_acquire);
  const std::coroutine_handle<> task = queue_->tryPop();
  if (!task && !stop.stop_requested()) {
    wakeSignal_.wait(signal, std::memory_order_acquire);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return task;
}

}  // namespace primesearch
