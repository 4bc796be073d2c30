#pragma once

#include <cstddef>

namespace primesearch {

// The number of processors this process may run on (its CPU affinity mask), at least 1.
std::size_t availableProcessors() noexcept;

// Asks the scheduler to run the calling thread in short turns (a tenth of a millisecond) when it
// shares a processor with other runnable threads, where a turn otherwise lasts milliseconds. The
// search's threads hand work to each other every few microseconds; on a busy machine, a thread
// that waits out another program's long turn holds up every thread that waits for it. Its share of
// the processor stays what it was. Linux has honoured the request since 6.12; elsewhere, and for
// threads that do not run under the normal policy, this does nothing.
void preferShortTimeSlices() noexcept;

}  // namespace primesearch
