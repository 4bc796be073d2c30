// Trial divisions per second on one core, for each check path against the plain reference loop.
// The counter `divisions` is per second; the ratio of a path's to scalar's is its speed-up.
// EveryProcessor runs the same trials on every processor the process may use at once, each thread
// pinned to its own, started and stopped together: what a core gives while all of them divide,
// `divisions_per_processor`, against what it gives alone, FirstDivisor's `divisions`. A processor
// whose clock drops under load, or whose core another hardware thread shares, gives less.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/scheduling.hpp"
#include "machine/timeline.hpp"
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

// One thread of EveryProcessor, pinned to the thread's own processor for the run only (the library
// runs thread 0 on its main thread). Each iteration, every thread divides for the same wall time,
// a slice at a time, so that a processor faster than the others adds what it gives: with a fixed
// count of trials each, the fast ones would wait for the slowest at the end.
void checkCandidateOnEveryProcessor(benchmark::State& state, const CheckPath* path,
                                    std::int64_t candidate) {
  constexpr auto kWindow = std::chrono::milliseconds(100);
  static const std::vector<int> processors = primesearch::measure::processorsOfThisProcess();
  std::optional<primesearch::ProcessorPin> pin;
  if (static_cast<std::size_t>(state.thread_index()) < processors.size()) {
    pin.emplace(processors[static_cast<std::size_t>(state.thread_index())]);
  }
  if (!path->isSupported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::int64_t divisions = 0;
  primesearch::TrialState trial(candidate);
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + kWindow;
    while (std::chrono::steady_clock::now() < until) {
      const std::int64_t before = primesearch::divisorsPassed(trial);
      if (path->advanceTrial(trial)) {
        divisions += primesearch::divisionsMade(candidate, trial.firstDivisor) - before;
        trial = primesearch::TrialState(candidate);
      } else {
        divisions += primesearch::divisorsPassed(trial) - before;
      }
    }
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
  state.counters["divisions_per_processor"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kAvgThreadsRate);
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
    const std::string name = "EveryProcessor/" + std::string(path.name) + "/5000011";
    benchmark::RegisterBenchmark(name.c_str(), checkCandidateOnEveryProcessor, &path, 5'000'011)
        ->Threads(static_cast<int>(primesearch::affinityProcessors()))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
