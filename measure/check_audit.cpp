#include "measure/check_audit.hpp"

#include <sched.h>

namespace primesearch::measure {

void CheckAudit::recordError(std::int64_t i, bool expected, bool given,
                             std::size_t thread) noexcept {
  const int processor = sched_getcpu();
  {
    const std::lock_guard lock(errorsMutex_);
    try {
      errors_.push_back({i, expected, given, thread, processor});
    } catch (...) {
      // Out of memory for the record: the stop below still shows that something went wrong.
      stop_.store(true, std::memory_order_relaxed);
    }
  }
  if (stopOnError_) {
    stop_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace primesearch::measure
