/*
 * Assigns threads to processors and keeps what came of it: workers pin themselves through the
 * callback from workerStart, and awaitWorkers lets the caller wait for their records. An empty
 * order turns both into no-ops.
 */
#include "bench_tool/thread_placement.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "concurrency/scheduling.hpp"
#include "machine/timeline.hpp"

namespace primesearch::bench {

ThreadPlacement::ThreadPlacement(std::vector<int> order, std::size_t threads)
    : order_(std::move(order)), pinned_(threads) {
  for (std::atomic<int>& processor : pinned_) {
    processor.store(-1, std::memory_order_relaxed);
  }
}

TaskPool::WorkerStart ThreadPlacement::workerStart() {
  if (order_.empty()) {
    return {};
  }
  // The callback holds `this`, so the placement must outlive the start of the pool's workers.
  return [this](std::size_t number) {
    record(number, pinThisThread(processorFor(number)));
    // Counted even when pinning failed, or awaitWorkers would wait its full time. The release
    // pairs with the acquire there and makes the relaxed record visible.
    workersStarted_.fetch_add(1, std::memory_order_release);
  };
}

void ThreadPlacement::awaitWorkers(std::size_t workers) const {
  if (order_.empty()) {
    return;
  }
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (workersStarted_.load(std::memory_order_acquire) < workers &&
         std::chrono::steady_clock::now() < giveUpAt) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void ThreadPlacement::record(std::size_t thread, bool pinned) {
  if (pinned && thread < pinned_.size()) {
    pinned_[thread].store(processorFor(thread), std::memory_order_relaxed);
  }
}

std::vector<int> pinnedProcessors(const measure::MachineContext& context, measure::PinOrder order) {
  if (order == measure::PinOrder::kNone) {
    return {};
  }
  std::vector<int> processors =
      measure::pinOrder(context.topology, measure::processorsOfThisProcess(), order);
  // Only shortens: 8 processors with 4 usable leave the first 4.
  processors.resize(
      std::min(processors.size(), std::max<std::size_t>(context.processorsUsable, 1)));
  return processors;
}

}  // namespace primesearch::bench
