#pragma once

#include <thread>

namespace primesearch {

// Tells the processor that the caller is spinning, so that a sibling hardware thread gets the
// core's resources and the spin loop does not flood the memory system.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Paces a loop that polls for work and must never block: a few pause instructions first, which keep
// the answer to a poll that is about to succeed quick, then a yield of the processor on each
// further empty poll, so that a poller never starves the threads it is waiting for when there are
// more runnable threads than processors. A poller that knows those threads have processors of their
// own only pauses: a yield would hand its processor to any other program's thread for a whole
// time slice.
class Backoff {
 public:
  explicit Backoff(bool yields = true) noexcept : yields_(yields) {}

  void relax() noexcept {
    if (!yields_ || emptyPolls_ < kPausingPolls) {
      ++emptyPolls_;
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  void reset() noexcept { emptyPolls_ = 0; }

 private:
  static constexpr int kPausingPolls = 64;
  bool yields_;
  int emptyPolls_ = 0;
};

}  // namespace primesearch
