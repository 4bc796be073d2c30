#include "bench_tool/thread_placement.hpp"

#include <algorithm>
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
  return [this](std::size_t number) { record(number, pinThisThread(processorFor(number))); };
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
  processors.resize(
      std::min(processors.size(), std::max<std::size_t>(context.processorsUsable, 1)));
  return processors;
}

}  // namespace primesearch::bench
