#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "concurrency/detached_task.hpp"

namespace primesearch {

// The number of processors this process may run on (its CPU affinity mask), at least 1.
std::size_t availableProcessors() noexcept;

// A fixed set of worker threads that run detached coroutine tasks.
//
// A worker resumes a task and runs it until the task finishes or suspends; a suspended task belongs
// to whatever it awaits (a Channel, say), which resumes it later on its own thread. Workers never
// block inside a task, so a few workers serve any number of tasks that wait.
//
// An idle worker spins for a short while before it sleeps, because in a steady stream of short
// tasks the next one arrives within microseconds and waking a sleeping thread costs more than that.
// At most two spin at once; the others sleep until there is work that no spinner takes.
class TaskPool {
 public:
  explicit TaskPool(std::size_t workerCount);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Lets every worker finish the task it is running, stops the workers and destroys the tasks that
  // were queued but never started. Tasks suspended elsewhere are not the pool's to destroy.
  ~TaskPool();

  // Queues the task to run on a worker. Tasks are started from one thread at a time: the pool is
  // built for one thread that hands out work, which lets a start cost two plain stores and one
  // read-modify-write. Never
  // blocks on a worker: when the queue is full (kQueueCapacity tasks waiting to start) it spins
  // until a place frees up.
  void start(DetachedTask task);

  std::size_t workerCount() const noexcept { return workers_.size(); }

  static constexpr std::size_t kQueueCapacity = 1024;

 private:
  class RunQueue;

  void work(const std::stop_token& stop);
  std::coroutine_handle<> spinForTask(const std::stop_token& stop);
  std::coroutine_handle<> sleepForTask(const std::stop_token& stop);
  void wakeOne() noexcept;
  void wakeAll() noexcept;

  std::unique_ptr<RunQueue> queue_;
  // Bumped to wake sleeping workers; a worker sleeps until it changes. These two change only when
  // workers fall asleep or wake, so the thread that starts tasks finds them in its cache.
  alignas(64) std::atomic<std::uint32_t> wakeSignal_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  // Changes whenever a worker runs out of work, so it has a cache line of its own, which the thread
  // that starts tasks reads only while some worker sleeps.
  alignas(64) std::atomic<std::uint32_t> spinners_{0};
  alignas(64) std::vector<std::jthread> workers_;
};

}  // namespace primesearch
