#pragma once

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace primesearch {

// Tells the processor that the caller is spinning, so that a sibling hardware thread gets the
// core's resources and the spin loop does not flood the memory system.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Paces a loop that polls for work and must never block: a few pause instructions first, which keep
// the answer to a poll that is about to succeed quick, then a yield of the processor on each
// further empty poll, so that a poller never starves the threads it is waiting for when there are
// more runnable threads than processors.
class Backoff {
 public:
  void relax() noexcept {
    if (emptyPolls_ < kPausingPolls) {
      ++emptyPolls_;
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  void reset() noexcept { emptyPolls_ = 0; }

 private:
  static constexpr int kPausingPolls = 64;
  int emptyPolls_ = 0;
};

}  // namespace primesearch
