#include "concurrency/task_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>
#include <utility>

#include "concurrency/backoff.hpp"
#include "concurrency/scheduling.hpp"

namespace primesearch {

// A bounded single-producer, multi-consumer queue of task frames, after D. Vyukov's bounded queue:
// each slot carries a sequence number that says whose turn it is. The producer owns its position,
// so a push is two plain stores and no locked instruction, which would stall it until its last
// stores had left for other cores. Consumers claim a slot with a compare-and-swap on their shared
// position.
class TaskPool::RunQueue {
 public:
  RunQueue() {
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      slots_[index].sequence.store(index, std::memory_order_relaxed);
    }
  }

  // Only ever called from one thread at a time.
  bool tryPush(std::coroutine_handle<> task) noexcept {
    Slot& slot = slots_[pushPosition_ % kQueueCapacity];
    if (slot.sequence.load(std::memory_order_acquire) != pushPosition_) {
      return false;  // full: the slot still holds a task from one lap ago
    }
    slot.task = task;
    slot.sequence.store(pushPosition_ + 1, std::memory_order_release);
    ++pushPosition_;
    // The slots a few pushes ahead were last written by consumers; fetching them now means that the
    // push that reaches them does not wait for them.
    __builtin_prefetch(&slots_[(pushPosition_ + kPrefetchDistance) % kQueueCapacity], 1);
    return true;
  }

  // Whether a task was waiting at the moment of the look; a hint, since others push and pop.
  bool hasWaitingTask() const noexcept {
    const std::size_t position = popPosition_.load(std::memory_order_relaxed);
    return slots_[position % kQueueCapacity].sequence.load(std::memory_order_relaxed) ==
           position + 1;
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
  static constexpr std::size_t kCacheLine = 64;
  // A line per slot: the producer fills the next slot while consumers still fight over this one.
  struct alignas(kCacheLine) Slot {
    std::atomic<std::size_t> sequence;
    std::coroutine_handle<> task;
  };
  static constexpr std::size_t kPrefetchDistance = 4;

  std::array<Slot, kQueueCapacity> slots_;
  alignas(kCacheLine) std::size_t pushPosition_ = 0;
  alignas(kCacheLine) std::atomic<std::size_t> popPosition_{0};
};

namespace {
// The pool whose worker the calling thread is, if any, and its number there.
thread_local const TaskPool* poolOfThisWorker = nullptr;
thread_local std::size_t numberOfThisWorker = 0;
}  // namespace

TaskPool::TaskPool(std::size_t workerCount, WorkerStart onWorkerStart)
    : queue_(std::make_unique<RunQueue>()),
      onWorkerStart_(std::move(onWorkerStart)),
      offerCount_(workerCount),
      offers_(std::make_unique<Offer[]>(workerCount)),
      sharesProcessors_(workerCount + 1 > availableProcessors()) {
  workers_.reserve(workerCount);
  for (std::size_t index = 0; index < workerCount; ++index) {
    try {
      workers_.emplace_back([this, index](const std::stop_token& stop) { work(stop, index + 1); });
    } catch (const std::system_error& error) {
      startError_ = error.code();
      break;
    }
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

void TaskPool::start(DetachedTask task) { enqueue(task.release()); }

bool TaskPool::runsOnWorker() const noexcept { return poolOfThisWorker == this; }

bool TaskPool::runQueuedTask() {
  const std::coroutine_handle<> task = queue_->tryPop();
  if (!task) {
    return false;
  }
  task.resume();
  return true;
}

bool TaskPool::helpWithQueuedTask() {
  // The look at spinners_, a line the workers write whenever they start and stop looking, only
  // when a task waits.
  if (!queue_->hasWaitingTask() || spinners_.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  return runQueuedTask();
}

bool TaskPool::runOfferedWork() {
  const std::coroutine_handle<> part = splitOffered(SharedWork::Piece::kSmallest);
  if (!part) {
    return false;
  }
  part.resume();
  return true;
}

void TaskPool::offer(SharedWork& work, std::int64_t size) noexcept {
  Offer& offer = offers_[numberOfThisWorker - 1];
  offer.size.store(size, std::memory_order_relaxed);
  offer.work.store(reinterpret_cast<std::uintptr_t>(&work), std::memory_order_release);
  // Plain looks, as in enqueue(): a worker that falls asleep just now and misses the offer costs
  // only the help it could have given.
  if (sleepers_.load(std::memory_order_relaxed) != 0 &&
      spinners_.load(std::memory_order_relaxed) == 0) {
    wakeOne();
  }
}

void TaskPool::resizeOffer(std::int64_t size) noexcept {
  offers_[numberOfThisWorker - 1].size.store(size, std::memory_order_relaxed);
}

void TaskPool::withdraw() noexcept {
  std::atomic<std::uintptr_t>& offered = offers_[numberOfThisWorker - 1].work;
  const std::uintptr_t work = offered.load(std::memory_order_relaxed) & ~kSplitting;
  std::uintptr_t expected = work;
  // A split takes microseconds; the wait yields in case the worker splitting lost its processor.
  Backoff backoff;
  while (!offered.compare_exchange_weak(expected, 0, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
    expected = work;
    backoff.relax();
  }
}

std::coroutine_handle<> TaskPool::splitOffered(SharedWork::Piece piece) noexcept {
  // The largest offer first: halving the largest part left is what spreads a long task fastest
  // over the idle threads. A few tries, since others split and withdraw meanwhile.
  constexpr int kTries = 4;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    Offer* largest = nullptr;
    std::uintptr_t largestWork = 0;
    std::int64_t largestSize = 0;
    for (std::size_t index = 0; index < offerCount_; ++index) {
      Offer& offer = offers_[index];
      const std::uintptr_t work = offer.work.load(std::memory_order_relaxed);
      if (work == 0 || (work & kSplitting) != 0) {
        continue;
      }
      const std::int64_t size = offer.size.load(std::memory_order_relaxed);
      if (largest == nullptr || size > largestSize) {
        largest = &offer;
        largestWork = work;
        largestSize = size;
      }
    }
    if (largest == nullptr) {
      return {};
    }
    if (!largest->work.compare_exchange_strong(largestWork, largestWork | kSplitting,
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
      continue;
    }
    const std::coroutine_handle<> part = reinterpret_cast<SharedWork*>(largestWork)->split(piece);
    if (!part) {
      // Too little left: others look elsewhere until the worker gives the offer's size again.
      largest->size.store(0, std::memory_order_relaxed);
    }
    largest->work.store(largestWork, std::memory_order_release);
    if (part) {
      return part;
    }
  }
  return {};
}

std::coroutine_handle<> TaskPool::nextTask() noexcept {
  if (const std::coroutine_handle<> task = queue_->tryPop()) {
    return task;
  }
  return splitOffered(SharedWork::Piece::kHalf);
}

void TaskPool::enqueue(std::coroutine_handle<> task) {
  Backoff backoff;
  while (!queue_->tryPush(task)) {
    backoff.relax();
  }
  // Plain looks, with no locked instruction: one would wait for the push's store to reach every
  // worker that polls the slot, some 200 ns that the driver, which hands out a trial this way every
  // few candidates, cannot spare. The price is a worker that falls asleep just as the task is
  // pushed: this look may come too early to see it counted among the sleepers, and its look at the
  // queue too early to see the task. That worker's first sleep is a short one (sleepForTask()), so
  // the task waits at most that long; after it, the worker's count has long been seen by every
  // thread, and a push that it misses is followed by a look here that sees it and wakes a sleeper.
  // A spinning worker will take the task; only when none spins must a sleeper be woken.
  if (sleepers_.load(std::memory_order_relaxed) != 0 &&
      spinners_.load(std::memory_order_relaxed) == 0) {
    wakeOne();
  }
}

// The workers sleep on wakeSignal_ with futex(2) itself, for a wait with a time limit, which
// std::atomic::wait does not have (and whose notify may skip the system call for a waiter it did
// not count).
bool TaskPool::waitForWakeSignal(std::uint32_t signal, std::chrono::nanoseconds timeout) noexcept {
  static_assert(sizeof wakeSignal_ == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  while (wakeSignal_.load(std::memory_order_acquire) == signal) {
    const long result = syscall(SYS_futex, &wakeSignal_, FUTEX_WAIT_PRIVATE, signal,
                                timeout.count() != 0 ? &limit : nullptr, nullptr, 0);
    if (result != 0 && errno == ETIMEDOUT) {
      return false;
    }
    // Woken, interrupted by a signal, or the value changed before the wait began: look again.
  }
  return true;
}

void TaskPool::wakeOne() noexcept {
  wakeSignal_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &wakeSignal_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void TaskPool::wakeAll() noexcept {
  wakeSignal_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &wakeSignal_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::size_t TaskPool::threadNumber() noexcept { return numberOfThisWorker; }

void TaskPool::work(const std::stop_token& stop, std::size_t number) {
  poolOfThisWorker = this;
  numberOfThisWorker = number;
  preferShortTimeSlices();
  if (onWorkerStart_) {
    onWorkerStart_(number);
  }
  while (!stop.stop_requested()) {
    std::coroutine_handle<> task = queue_->tryPop();
    if (!task) {
      task = spinForTask(stop);
    }
    if (!task) {
      task = sleepForTask(stop);
    }
    if (task) {
      // This worker stops looking for work. If more tasks wait and nobody else looks while some
      // workers sleep, one of those wakes for them, so that the workers wake one after another
      // while tasks pile up.
      if (spinners_.load(std::memory_order_relaxed) == 0 &&
          sleepers_.load(std::memory_order_relaxed) != 0 && queue_->hasWaitingTask()) {
        wakeOne();
      }
      task.resume();
    }
  }
}

std::coroutine_handle<> TaskPool::spinForTask(const std::stop_token& stop) {
  // Long enough to bridge the gap between the end of one short task and the start of the next.
  constexpr auto kSpinBeforeSleep = std::chrono::microseconds(500);
  constexpr int kPollsPerClockRead = 32;

  if (sharesProcessors_) {
    return {};
  }
  spinners_.fetch_add(1, std::memory_order_acq_rel);
  std::coroutine_handle<> task;
  // Every thread of the search has a processor of its own, so a yield would only hand this one to
  // another program for a whole time slice, while tasks arrive within microseconds.
  Backoff backoff(false);
  const auto now = std::chrono::steady_clock::now();
  const auto sleepAt = now + kSpinBeforeSleep;
  const auto splitFrom =
      now + std::chrono::nanoseconds(waitBeforeSplitting_.load(std::memory_order_relaxed));
  bool splits = splitFrom == now;
  // A queued task comes first (nextTask()), so that a check handed out while this worker looks is
  // taken at once.
  do {
    for (int poll = 0; poll < kPollsPerClockRead && !task; ++poll) {
      task = splits ? nextTask() : queue_->tryPop();
      if (!task) {
        backoff.relax();
      }
    }
    splits = splits || std::chrono::steady_clock::now() >= splitFrom;
  } while (!task && !stop.stop_requested() && std::chrono::steady_clock::now() < sleepAt);
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  return task;
}

std::coroutine_handle<> TaskPool::sleepForTask(const std::stop_token& stop) {
  // Long enough for a push made while this worker falls asleep to have reached it, many times
  // over; short enough that a task it missed that way (see enqueue()) is barely late.
  constexpr auto kFirstSleep = std::chrono::microseconds(200);

  sleepers_.fetch_add(1, std::memory_order_acq_rel);
  // A wake-up signalled after the read of `signal` makes the waits below return at once.
  std::uint32_t signal = wakeSignal_.load(std::memory_order_acquire);
  std::coroutine_handle<> task = nextTask();
  if (!task && !stop.stop_requested() && !waitForWakeSignal(signal, kFirstSleep)) {
    signal = wakeSignal_.load(std::memory_order_acquire);
    task = nextTask();
    if (!task && !stop.stop_requested()) {
      waitForWakeSignal(signal, std::chrono::nanoseconds(0));
    }
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return task;
}

}  // namespace primesearch
