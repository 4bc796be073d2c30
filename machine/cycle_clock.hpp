#pragma once

// The cheapest clock that gives a steady rate on every processor: the architecture's own counter
// where it has one that Linux keeps constant and in step across processors, and the steady clock
// elsewhere. Ticks become seconds with the rate that measureOneCore() measures against the steady
// clock, the same way on every architecture.

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace primesearch::measure {

inline std::uint64_t ticksNow() noexcept {
#if defined(__x86_64__)
  // The time-stamp counter: a third of the cost of a clock read.
  return __rdtsc();
#elif defined(__aarch64__)
  // The generic timer's virtual count, readable at user level on Linux. It runs at the system
  // counter's rate (25 MHz to 1 GHz by processor), so the shortest latencies read as whole periods.
  std::uint64_t count = 0;
  asm volatile("mrs %0, cntvct_el0" : "=r"(count));
  return count;
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch() /
                                    std::chrono::nanoseconds(1));
#endif
}

}  // namespace primesearch::measure
