#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "concurrency/detached_task.hpp"
#include "concurrency/scheduling.hpp"

namespace primesearch {

// Work that the task running on a worker shares with the pool's idle workers.
class SharedWork {
 public:
  // How much an idle thread takes: half of what is left (a worker), or the smallest part the work
  // allows (the owner's thread, which must return to its other duties soon, and would otherwise
  // hold half of the work out of the others' reach while it is away).
  enum class Piece { kHalf, kSmallest };

  // Called on an idle thread of the pool while the work is offered, by one thread at a time: splits
  // off a piece of what is left, as a task that the calling thread runs at once (so it never waits
  // in the queue), or returns a null handle when too little is left to share.
  virtual std::coroutine_handle<> split(Piece piece) noexcept = 0;

 protected:
  SharedWork() = default;
  SharedWork(const SharedWork&) = default;
  SharedWork& operator=(const SharedWork&) = default;
  ~SharedWork() = default;
};

// A fixed set of worker threads that run coroutine tasks, beside one thread that hands the tasks
// out (the owner) and helps to run them.
//
// A worker resumes a task and runs it until the task finishes or suspends; a suspended task belongs
// to whatever it awaits (a Channel, say), which resumes it later on its own thread. Workers never
// block inside a task, so a few workers serve any number of tasks that wait.
//
// The owner queues tasks (start(), or a task of its own that awaits schedule()), and runs queued
// ones itself between its other duties (runQueuedTask()). A task cut into slices, which awaits
// schedule() between them, runs to its end on a worker but gives the owner's thread back after
// each slice, so that the owner is never away from its other duties for longer than a slice.
//
// A task that runs long on a worker may offer its work to the pool (offer()): a worker with nothing
// queued then splits off part of what is left of the largest offer (SharedWork::split()) and runs
// it, so that the processors of idle workers help with the work of busy ones. The owner's thread
// does the same when it has nothing else to do (runOfferedWork()).
//
// An idle worker spins for a short while before it sleeps, because in a steady stream of short
// tasks the next one arrives within microseconds and waking a sleeping thread costs more than that.
// None spins when the workers and the owner are more than the processors, where a spinning worker
// would take the processor from one that has work. Workers ask for short time slices
// (preferShortTimeSlices()).
class TaskPool {
 public:
  class ScheduleOperation;

  // Runs on each worker's own thread, with its threadNumber(), before the worker takes any task:
  // to pin it to a processor, say.
  using WorkerStart = std::function<void(std::size_t number)>;

  // Starts up to workerCount workers (0 is allowed: the owner then runs every task). A worker that
  // cannot be started (the system is out of threads or memory) ends the starting; the pool then
  // runs with those that did start, and startError() says why.
  explicit TaskPool(std::size_t workerCount, WorkerStart onWorkerStart = {});
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Lets every worker finish the task it is running, stops the workers and destroys the tasks that
  // were queued and not resumed since. Tasks suspended elsewhere are not the pool's to destroy.
  ~TaskPool();

  // Queues the task to run on a worker or in runQueuedTask(). Called only by the owner: the pool is
  // built for one thread that hands out work, which lets a start cost two plain stores and one
  // read-modify-write. Never blocks on a worker: when the queue is full (kQueueCapacity tasks
  // waiting) it spins until a place frees up.
  void start(DetachedTask task);

  // `co_await pool.schedule()` continues the awaiting coroutine on the pool: on one of its workers
  // it goes on at once, without suspending; on the owner's thread it is queued like a task that
  // start() was given, and the owner's thread returns to whoever resumed the coroutine.
  [[nodiscard]] ScheduleOperation schedule() noexcept;

  // Runs one queued task on the owner's thread until it finishes or suspends. Returns false at once
  // when no task is queued.
  bool runQueuedTask();
  // As runQueuedTask(), unless some worker is looking for work at the moment: it takes the task
  // within microseconds, and on a worker a task may share its work with the other idle workers,
  // which the owner's thread, running it a slice at a time, would keep to itself.
  bool helpWithQueuedTask();
  // Splits off the smallest piece of the largest work offered and runs it on the owner's thread
  // until it finishes or suspends (a task cut into slices that awaits schedule() between them goes
  // back to the queue after a slice). Returns false at once when nothing is offered.
  bool runOfferedWork();

  // Called on a worker of this pool, by the task it runs: offers `work` to idle workers until
  // withdraw(), and wakes a sleeping worker for it when none is looking for work. A worker offers
  // one work at a time. `size`: how much of it is left to share, in a unit common to every offer
  // (the largest is split first); resizeOffer() brings it up to date.
  void offer(SharedWork& work, std::int64_t size) noexcept;
  void resizeOffer(std::int64_t size) noexcept;
  // How long a worker that runs out of work looks only at the queue before it splits an offer
  // (0 unless set: at once). Set between tasks; a worker looking for work takes it up when it next
  // runs out.
  void setWaitBeforeSplitting(std::chrono::nanoseconds wait) noexcept {
    waitBeforeSplitting_.store(wait.count(), std::memory_order_relaxed);
  }
  // Ends the calling worker's offer, once no thread is inside the work's split(); no split() begins
  // after it.
  void withdraw() noexcept;

  // Whether the calling thread is one of this pool's workers.
  bool runsOnWorker() const noexcept;
  // The workers that started.
  std::size_t workerCount() const noexcept { return workers_.size(); }
  // The calling thread's number: 1 and on for the workers of a pool, in the order they started; 0
  // for any other thread.
  static std::size_t threadNumber() noexcept;
  // Why a worker could not be started; no error when all of them started.
  std::error_code startError() const noexcept { return startError_; }
  // Whether the workers and the owner are more threads than the processors the process may run on,
  // so that a thread that waits for work takes the processor from one that has some.
  bool sharesProcessors() const noexcept { return sharesProcessors_; }

  static constexpr std::size_t kQueueCapacity = 1024;

 private:
  class RunQueue;

  // A worker's offer: the SharedWork's address, with kSplitting set while a thread splits it, and
  // its size as the worker last gave it (a hint: the work may have shrunk since).
  struct alignas(64) Offer {
    std::atomic<std::uintptr_t> work{0};
    std::atomic<std::int64_t> size{0};
  };
  static constexpr std::uintptr_t kSplitting = 1;

  void enqueue(std::coroutine_handle<> task);
  std::coroutine_handle<> splitOffered(SharedWork::Piece piece) noexcept;
  std::coroutine_handle<> nextTask() noexcept;
  void work(const std::stop_token& stop, std::size_t number);
  std::coroutine_handle<> spinForTask(const std::stop_token& stop);
  std::coroutine_handle<> sleepForTask(const std::stop_token& stop);
  // Sleeps until wakeSignal_ is no longer `signal`, or at most `timeout` (0: no limit); false when
  // the time ran out.
  bool waitForWakeSignal(std::uint32_t signal, std::chrono::nanoseconds timeout) noexcept;
  void wakeOne() noexcept;
  void wakeAll() noexcept;

  std::unique_ptr<RunQueue> queue_;
  WorkerStart onWorkerStart_;
  // One per worker asked for, in the order of their numbers.
  const std::size_t offerCount_;
  const std::unique_ptr<Offer[]> offers_;
  std::error_code startError_;
  bool sharesProcessors_ = false;
  std::atomic<std::int64_t> waitBeforeSplitting_{0};  // nanoseconds
  // Bumped to wake sleeping workers; a worker sleeps until it changes. These two change only when
  // workers fall asleep or wake, so the thread that starts tasks finds them in its cache.
  alignas(64) std::atomic<std::uint32_t> wakeSignal_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  // Changes whenever a worker runs out of work, so it has a cache line of its own, which the thread
  // that starts tasks reads only while some worker sleeps.
  alignas(64) std::atomic<std::uint32_t> spinners_{0};
  alignas(64) std::vector<std::jthread> workers_;
};

class TaskPool::ScheduleOperation {
 public:
  bool await_ready() const noexcept { return pool_.runsOnWorker(); }
  void await_suspend(std::coroutine_handle<> task) { pool_.enqueue(task); }
  void await_resume() const noexcept {}

 private:
  friend class TaskPool;
  explicit ScheduleOperation(TaskPool& pool) noexcept : pool_(pool) {}

  TaskPool& pool_;
};

inline TaskPool::ScheduleOperation TaskPool::schedule() noexcept {
  return ScheduleOperation(*this);
}

}  // namespace primesearch
