#include "measure/one_core_rate.hpp"

#include <algorithm>
#include <chrono>

#include "measure/cycle_clock.hpp"

namespace primesearch::measure {

// One core's rate here and now: the path's whole trial, alone on this thread, on candidates from
// the top of the range down, in five windows of 50 ms; the best window's rate, since other work on
// a shared machine can only slow a window down. The same span gives the rate of the time-stamp
// counter.
Calibration measureOneCore(const CheckPath& path, std::int64_t limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(50);
  constexpr int kWindows = 5;
  const Clock::time_point start = Clock::now();
  const std::uint64_t startTicks = ticksNow();
  double best = 0;
  std::int64_t candidate = limit - 1;
  for (int window = 0; window < kWindows; ++window) {
    const Clock::time_point windowStart = Clock::now();
    Clock::time_point now = windowStart;
    std::int64_t divisions = 0;
    while (now - windowStart < kWindow) {
      if (candidate < 2) {
        candidate = limit - 1;
      }
      if (candidate >= 2) {
        divisions += divisionsMade(candidate, path.firstDivisor(candidate));
        --candidate;
      }
      now = Clock::now();
    }
    best = std::max(best, static_cast<double>(divisions) /
                              std::chrono::duration<double>(now - windowStart).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {.divisionsPerSecond = best,
          .ticksPerSecond = static_cast<double>(ticksNow() - startTicks) / seconds};
}

double efficiencyOf(double divisionsPerSecond, std::size_t threadsDividing,
                    double oneCoreDivisionsPerSecond) noexcept {
  return divisionsPerSecond / (static_cast<double>(threadsDividing) * oneCoreDivisionsPerSecond);
}

std::size_t threadsDividing(std::size_t workers, std::size_t processorsUsable) noexcept {
  return std::max<std::size_t>(1, std::min(workers + 1, processorsUsable));
}

}  // namespace primesearch::measure
