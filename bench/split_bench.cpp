// What sharing a trial costs, and what it gains.
//
// splitCost: the largest prime below 2^31 (2^31 - 2 divisions) split into parts of the smallest
// size that the argument allows, every part split until none can be, and run part after part on
// one thread, against the same trial unsplit. The two alternate within each iteration, so that a
// change in the processor's speed over the run (a shared machine's) falls on both alike;
// `cost_percent` is the split runs' extra time over the unsplit ones', `parts` how many parts the
// trial was run in. The search never splits into parts below CheckPath::kSmallestSharedPart (twice
// that on avx512).
//
// sharedCheck: one prime as a check of its own on a pool of threads with nothing else to do, the
// thread that starts it polling and helping as the search's driver does: the way a machine with
// more processors than checks shares a trial. Its `divisions` rate over threads x the one-thread
// rate is the sharing's efficiency for a trial of that length (2^31 - 1: 170 ms on one core here,
// 4,999,999: the longest of a search to five million, 0.4 ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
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

// Splits every part that can be split until none can, then runs each to its end. The parts live
// in `parts`, whose room is kept from one call to the next, as the search's frames are, so that
// what is timed is the splitting and not the allocator's first touch of fresh memory.
std::size_t runInParts(const TrialDivision& trial, std::deque<std::optional<TrialPart>>& parts) {
  SharedTrial shared(kPrime);
  std::size_t count = 0;
  auto add = [&](const TrialState& state, std::int64_t share) -> TrialPart& {
    if (count == parts.size()) {
      parts.emplace_back();  // only in the first iterations
    }
    return parts[count++].emplace(state, share, shared, trial);
  };
  TrialPart& whole = add(TrialState(kPrime), kPrime - 2);
  while (!whole.worthOpening()) {
    if (whole.advance()) {
      return 1;
    }
  }
  whole.open();
  for (std::size_t next = 0; next < count; ++next) {
    for (;;) {
      TrialState taken(kPrime);
      const std::int64_t share = parts[next]->splitOff(taken);
      if (share == 0) {
        break;
      }
      TrialPart& added = add(taken, share);
      if (added.worthOpening()) {
        added.open();
      }
    }
  }
  for (std::size_t index = 0; index < count; ++index) {
    TrialPart& part = *parts[index];
    while (!part.advance()) {
    }
    if (part.isOpen()) {
      part.close();
    }
    part.report();
  }
  return count;
}

void splitCost(benchmark::State& state) {
  const TrialDivision whole(bestCheckPath(), 0);
  const TrialDivision split(bestCheckPath(), state.range(0));
  std::chrono::steady_clock::duration wholeTime{};
  std::chrono::steady_clock::duration splitTime{};
  std::size_t parts = 0;
  std::deque<std::optional<TrialPart>> room;
  // Each goes first in every other iteration, so that neither always runs on a processor that the
  // other has just warmed up or slowed down.
  bool splitFirst = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool splits = (turn == 0) == splitFirst;
      const auto start = std::chrono::steady_clock::now();
      const std::size_t ranIn = runInParts(splits ? split : whole, room);
      (splits ? splitTime : wholeTime) += std::chrono::steady_clock::now() - start;
      if (splits) {
        parts = ranIn;
      }
    }
    splitFirst = !splitFirst;
  }
  state.counters["cost_percent"] =
      100.0 *
      (std::chrono::duration<double>(splitTime) / std::chrono::duration<double>(wholeTime) - 1.0);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(splitCost)
    ->Arg(std::int64_t{1} << 14)
    ->Arg(std::int64_t{1} << 16)  // CheckPath::kSmallestSharedPart
    ->Arg(std::int64_t{1} << 18)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void sharedCheck(benchmark::State& state) {
  const TrialDivision trial(bestCheckPath());
  TaskPool pool(static_cast<std::size_t>(state.range(0) - 1));
  const std::int64_t prime = state.range(1);
  std::int64_t divisions = 0;
  for (auto _ : state) {
    Channel chani(1);
    checkPrime(prime, chani, trial, pool).start();
    std::optional<std::int64_t> value;
    while (!(value = chani.tryReceive())) {
      if (!pool.helpWithQueuedTask()) {
        pool.runOfferedWork();
      }
    }
    benchmark::DoNotOptimize(*value);
    divisions += prime - 2;
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
}
BENCHMARK(sharedCheck)
    ->ArgsProduct({{1, 2, 4, 8}, {4'999'999, kPrime}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
