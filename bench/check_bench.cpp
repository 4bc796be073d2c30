// Trial divisions per second on one core, for each check path against the plain reference loop.
// The counter `divisions` is per second; the ratio of a path's to scalar's is its speed-up.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "search/trial_division.hpp"

namespace {

using primesearch::CheckPath;

void checkCandidate(benchmark::State& state, const CheckPath* path, std::int64_t candidate) {
  if (!path->isSupported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::int64_t divisions = 0;
  for (auto _ : state) {
    const std::int64_t divisor = path->firstDivisor(candidate);
    benchmark::DoNotOptimize(divisor);
    divisions += primesearch::divisionsMade(candidate, divisor);
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
}

// The first slice of each of a run of consecutive candidates, as the driver runs it on every
// candidate it hands out: it settles nearly every composite. The counter `candidates` is per
// second.
void firstSlice(benchmark::State& state, const CheckPath* path, std::int64_t from) {
  if (!path->isSupported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  constexpr std::int64_t kRun = 4096;
  std::int64_t candidates = 0;
  for (auto _ : state) {
    for (std::int64_t i = from; i < from + kRun; ++i) {
      primesearch::TrialState trial(i);
      benchmark::DoNotOptimize(path->advanceTrial(trial));
      benchmark::DoNotOptimize(trial.firstDivisor);
    }
    candidates += kRun;
  }
  state.counters["candidates"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsRate);
}

// The largest prime of the search, a prime of the size where most of a search's checks stand, and
// a composite whose smallest factor is near the square root, which tests only divisors below it.
const std::int64_t kCandidates[] = {49'999'991, 5'000'011, 7001LL * 7013};

[[maybe_unused]] const bool registered = [] {
  for (const CheckPath& path : primesearch::checkPaths()) {
    for (const std::int64_t from : {1'000'000, 45'000'000}) {
      const std::string name = "FirstSlice/" + std::string(path.name) + "/" + std::to_string(from);
      benchmark::RegisterBenchmark(name.c_str(), firstSlice, &path, from)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.5);
    }
    for (const std::int64_t candidate : kCandidates) {
      const std::string name =
          "FirstDivisor/" + std::string(path.name) + "/" + std::to_string(candidate);
      benchmark::RegisterBenchmark(name.c_str(), checkCandidate, &path, candidate)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
