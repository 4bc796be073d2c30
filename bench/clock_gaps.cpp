// The machine's own interruptions: a loop that does nothing but read the clock, for a few seconds,
// and the gaps it sees between two reads. No program polls more often than this loop, so its
// longest gap is the floor under any poller's longest gap on the same processor (the timer tick,
// interrupts, and on a virtual machine the time the host runs something else).
//
// usage: clock_gaps [SECONDS]   (default 3); pin it with taskset -c CPU

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (!(seconds > 0 && seconds <= 3600)) {
    std::fputs("usage: clock_gaps [SECONDS]   (more than 0, at most 3600)\n", stderr);
    return 2;
  }
  constexpr Clock::duration kLongGap = std::chrono::microseconds(50);
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  std::int64_t reads = 0;
  std::int64_t longGaps = 0;
  for (Clock::time_point now = last; now < end; last = now) {
    now = Clock::now();
    longest = now - last > longest ? now - last : longest;
    longGaps += now - last > kLongGap ? 1 : 0;
    ++reads;
  }
  std::printf("reads: %lld\nlongest_gap_seconds: %.6f\ngaps_over_50us: %lld\n",
              static_cast<long long>(reads), std::chrono::duration<double>(longest).count(),
              static_cast<long long>(longGaps));
  return 0;
}
