#pragma once

#include <sched.h>

#include <cstddef>

#include "concurrency/cpu_quota.hpp"

namespace primesearch {

// The processors the search may use, at least 1: those its CPU affinity mask allows, no more than
// its control group's CPU quota rounded up. A thread beyond the quota's processors adds no
// division; it makes the whole group wait, throttled, for the next period.
std::size_t availableProcessors() noexcept;

// The same, with what sets it: the affinity mask's count and the quota, if any.
UsableProcessors findUsableProcessors();

// The processors this process's CPU affinity mask allows, at least 1.
std::size_t affinityProcessors() noexcept;

// Asks the scheduler to run the calling thread in short turns (a tenth of a millisecond) when it
// shares a processor with other runnable threads, where a turn otherwise lasts milliseconds. The
// search's threads hand work to each other every few microseconds; on a busy machine, a thread
// that waits out another program's long turn holds up every thread that waits for it. Its share of
// the processor stays what it was. Linux has honoured the request since 6.12; elsewhere, and for
// threads that do not run under the normal policy, this does nothing.
void preferShortTimeSlices() noexcept;

// Keeps the calling thread on one processor while it lives, and gives it back the processors it
// could run on before. Threads the thread starts meanwhile inherit the one processor.
class ProcessorPin {
 public:
  explicit ProcessorPin(int processor) noexcept;
  ProcessorPin(const ProcessorPin&) = delete;
  ProcessorPin& operator=(const ProcessorPin&) = delete;
  ~ProcessorPin();

  // Whether the system took it (a processor outside a cpuset, say, it refuses).
  bool pinned() const noexcept { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// Pins the calling thread to one processor for the rest of its life; false when the system
// refuses.
bool pinThisThread(int processor) noexcept;

}  // namespace primesearch
