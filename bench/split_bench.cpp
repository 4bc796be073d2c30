// What sharing a trial costs: the largest prime below 2^31 (2^31 - 2 divisions), split into parts
// of the smallest size that TrialDivision allows and run part after part on one thread, against the
// same trial unsplit. The counter `divisions` is per second; the ratio of a split run's to the
// unsplit one's is what the splitting leaves of one core's rate (the search splits a trial only
// into parts of TrialDivision::kSmallestSharedPart or more). `parts` is how many parts the trial
// was run in.
//
// SharedCheck runs the same prime as a check of its own on a pool of threads that have nothing
// else to do, the way a machine with more processors than checks shares it: its `divisions` over
// threads x the unsplit rate is the sharing's efficiency.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/channel.hpp"
#include "concurrency/task_pool.hpp"
#include "search/check_prime.hpp"
#include "search/shared_trial.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;

constexpr std::int64_t kPrime = 2'147'483'647;

// Splits every part that can be split until none can, then runs each to its end.
std::size_t runInParts(const TrialDivision& trial) {
  SharedTrial shared(kPrime);
  std::vector<std::unique_ptr<TrialPart>> parts;
  parts.push_back(std::make_unique<TrialPart>(TrialState(kPrime), kPrime - 2, shared, trial));
  TrialPart& whole = *parts.front();
  while (!whole.worthOpening()) {
    if (whole.advance()) {
      return 1;
    }
  }
  whole.open();
  for (std::size_t next = 0; next < parts.size(); ++next) {
    TrialPart& part = *parts[next];
    for (;;) {
      TrialState taken(kPrime);
      const std::int64_t share = part.splitOff(taken);
      if (share == 0) {
        break;
      }
      parts.push_back(std::make_unique<TrialPart>(taken, share, shared, trial));
      TrialPart& added = *parts.back();
      while (!added.worthOpening() && !added.advance()) {
      }
      if (added.worthOpening()) {
        added.open();
      }
    }
  }
  for (const std::unique_ptr<TrialPart>& part : parts) {
    while (!part->advance()) {
    }
    if (part->isOpen()) {
      part->close();
    }
    part->report();
  }
  return parts.size();
}

void splitOnOneThread(benchmark::State& state) {
  const TrialDivision trial(bestCheckPath(), state.range(0));
  std::int64_t divisions = 0;
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = runInParts(trial);
    divisions += kPrime - 2;
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(splitOnOneThread)
    ->Arg(0)  // never split
    ->Arg(std::int64_t{1} << 16)
    ->Arg(std::int64_t{1} << 18)
    ->Arg(std::int64_t{1} << 20)
    ->Arg(std::int64_t{1} << 22)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void sharedCheck(benchmark::State& state) {
  const TrialDivision trial(bestCheckPath());
  TaskPool pool(static_cast<std::size_t>(state.range(0) - 1));
  std::int64_t divisions = 0;
  for (auto _ : state) {
    Channel chani(1);
    checkPrime(kPrime, chani, trial, pool).start();
    std::optional<std::int64_t> value;
    while (!(value = chani.tryReceive())) {
      pool.runQueuedTask();
    }
    benchmark::DoNotOptimize(*value);
    divisions += kPrime - 2;
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
}
BENCHMARK(sharedCheck)
    ->DenseRange(1, 4, 1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
