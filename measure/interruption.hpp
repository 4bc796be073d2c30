#pragma once

// SIGINT and SIGTERM as the measuring programs take them: the first stops the search in progress
// the way the end of its range does (it stops handing out, takes the outstanding results and
// returns), so that what was done is still reported; a second ends the program at once, leaving
// any earlier report file as it was.

#include "measure/search_recorder.hpp"

namespace primesearch::measure {

// Catches both signals, but for one ignored when the program started (a shell's background job),
// which stays ignored, as shells expect.
void catchInterrupts();

// The first signal caught, or 0.
int interruptingSignal() noexcept;

// While it lives, the first signal stops the recorder's search; one that came before stops it at
// once.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(SearchRecorder& recorder) noexcept;
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace primesearch::measure
