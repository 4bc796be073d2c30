#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "concurrency/task_pool.hpp"
#include "machine/machine.hpp"
#include "machine/topology.hpp"

namespace primesearch::bench {

// Where the search's threads run: thread k (the driver 0, then the pool's workers by number) on
// order[k % order.size()]; with no order, wherever the system puts them.
class ThreadPlacement {
 public:
  ThreadPlacement(std::vector<int> order, std::size_t threads);

  int processorFor(std::size_t thread) const {
    return order_.empty() ? -1 : order_[thread % order_.size()];
  }

  // For the pool: each worker pins itself before it takes a task.
  TaskPool::WorkerStart workerStart();

  void record(std::size_t thread, bool pinned);

  // With an order, waits until `workers` workers have pinned themselves (or failed to), for 2 s at
  // the most: a worker that a busy machine has not yet run would otherwise be reported unpinned.
  void awaitWorkers(std::size_t workers) const;

  // -1 when the thread was not pinned.
  int pinnedProcessor(std::size_t thread) const {
    return thread < pinned_.size() ? pinned_[thread].load(std::memory_order_relaxed) : -1;
  }

 private:
  std::vector<int> order_;
  // Written by each worker as it starts, read once the search is over.
  std::vector<std::atomic<int>> pinned_;
  std::atomic<std::size_t> workersStarted_{0};
};

// The processors of the order asked, those the search may use: no more than the processors usable.
std::vector<int> pinnedProcessors(const measure::MachineContext& context, measure::PinOrder order);

}  // namespace primesearch::bench
