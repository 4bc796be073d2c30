#include "search/search_recorder.hpp"

#include <sched.h>

namespace primesearch {

void SearchRecorder::recordError(std::int64_t i, bool expected, bool given,
                                 std::size_t thread) noexcept {
  const int processor = sched_getcpu();
  {
    const std::lock_guard lock(errorsMutex_);
    try {
      errors_.push_back({i, expected, given, thread, processor});
    } catch (...) {
      // Out of memory for the record: the stop below still shows that something went wrong.
      stopRequested.store(true, std::memory_order_relaxed);
    }
  }
  if (stopOnError_) {
    stopRequested.store(true, std::memory_order_relaxed);
  }
}

}  // namespace primesearch
