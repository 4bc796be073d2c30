// The AVX-512 kernel in several shapes, to choose the one search/kernels/avx512.cpp builds: how
// many vectors the lanes step side by side (Lanes/V: whole trials of a prime, nearly all of them
// lane steps), how many vectors divide below the square root (Division/D: a composite whose
// smallest factor is near its square root, and the first slices of consecutive candidates, which
// settle nearly every composite), and how long a slice of the lanes takes (Slice/S, against the
// AVX2 path's slice: a slice is the driver's longest stretch between two looks at the channel).
// Run it pinned: taskset -c 3 build/release/bench/lane_shape_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "search/trial_division.hpp"

#define PRIMESEARCH_LANES_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
#include "search/kernels/lanes-inl.hpp"

namespace {

using primesearch::TrialState;
using primesearch::detail::advanceTrialInLanes;
using primesearch::detail::LaneShape;
using primesearch::detail::wholeTrialInLanes;

using U32x16 = std::uint32_t __attribute__((vector_size(64)));

bool avx512Here() {
  const primesearch::CheckPath* path = primesearch::findCheckPath("avx512");
  return path != nullptr && path->isSupported();
}

template <typename Shape>
PRIMESEARCH_LANES_TARGET std::int64_t wholeTrial(std::int64_t i) noexcept {
  return wholeTrialInLanes<Shape>(i);
}

template <typename Shape>
PRIMESEARCH_LANES_TARGET bool slice(TrialState& state) noexcept {
  return advanceTrialInLanes<Shape>(state);
}

// Divisions a second of whole trials of `candidate`.
template <typename Shape>
void wholeTrials(benchmark::State& state, std::int64_t candidate) {
  if (!avx512Here()) {
    state.SkipWithError("this processor has no AVX-512");
    return;
  }
  std::int64_t divisions = 0;
  for (auto _ : state) {
    const std::int64_t divisor = wholeTrial<Shape>(candidate);
    benchmark::DoNotOptimize(divisor);
    divisions += primesearch::divisionsMade(candidate, divisor);
  }
  state.counters["divisions"] =
      benchmark::Counter(static_cast<double>(divisions), benchmark::Counter::kIsRate);
}

// Candidates a second through their first slice, from `from` on, as the driver runs them.
template <typename Shape>
void firstSlices(benchmark::State& state, std::int64_t from) {
  if (!avx512Here()) {
    state.SkipWithError("this processor has no AVX-512");
    return;
  }
  constexpr std::int64_t kRun = 4096;
  for (auto _ : state) {
    for (std::int64_t i = from; i < from + kRun; ++i) {
      TrialState trial(i);
      benchmark::DoNotOptimize(slice<Shape>(trial));
      benchmark::DoNotOptimize(trial.firstDivisor);
    }
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(state.iterations() * kRun),
                                                    benchmark::Counter::kIsRate);
}

// The time of one slice of the lanes, in the middle of the trial of the largest prime below
// 50,000,000, on `advance` (a shape here, or a path of the library).
void laneSlices(benchmark::State& state, primesearch::AdvanceTrialFn advance) {
  constexpr std::int64_t kPrime = 49'999'991;
  TrialState ready(kPrime);
  while (ready.stage != primesearch::detail::kStageLaneSteps) {
    (void)advance(ready);
  }
  for (auto _ : state) {
    TrialState trial = ready;
    benchmark::DoNotOptimize(advance(trial));
    benchmark::DoNotOptimize(trial.step);
  }
}

template <std::uint32_t kLaneVectors>
using LaneShapeOf = LaneShape<U32x16, kLaneVectors, 4, 2048>;
template <std::uint32_t kDivisionVectors>
using DivisionShapeOf = LaneShape<U32x16, 8, kDivisionVectors, 2048>;
template <std::uint32_t kSliceSteps>
using SliceShapeOf = LaneShape<U32x16, 8, 4, kSliceSteps>;

void registerAll() {
  constexpr std::int64_t kPrime = 49'999'991;
  constexpr std::int64_t kNearSquareRoot = 7001LL * 7013;
  auto whole = [](const std::string& name, auto function, std::int64_t candidate) {
    benchmark::RegisterBenchmark(name.c_str(), function, candidate)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  };
  whole("Lanes/2x16", wholeTrials<LaneShapeOf<2>>, kPrime);
  whole("Lanes/4x16", wholeTrials<LaneShapeOf<4>>, kPrime);
  whole("Lanes/6x16", wholeTrials<LaneShapeOf<6>>, kPrime);
  whole("Lanes/8x16", wholeTrials<LaneShapeOf<8>>, kPrime);
  whole("Division/1x16/near-square-root", wholeTrials<DivisionShapeOf<1>>, kNearSquareRoot);
  whole("Division/2x16/near-square-root", wholeTrials<DivisionShapeOf<2>>, kNearSquareRoot);
  whole("Division/4x16/near-square-root", wholeTrials<DivisionShapeOf<4>>, kNearSquareRoot);
  whole("Division/8x16/near-square-root", wholeTrials<DivisionShapeOf<8>>, kNearSquareRoot);
  for (const std::int64_t from : {1'000'000, 45'000'000}) {
    const std::string at = "/first-slices-from-" + std::to_string(from);
    whole("Division/1x16" + at, firstSlices<DivisionShapeOf<1>>, from);
    whole("Division/2x16" + at, firstSlices<DivisionShapeOf<2>>, from);
    whole("Division/4x16" + at, firstSlices<DivisionShapeOf<4>>, from);
    whole("Division/8x16" + at, firstSlices<DivisionShapeOf<8>>, from);
  }
  auto slices = [](const std::string& name, primesearch::AdvanceTrialFn advance) {
    benchmark::RegisterBenchmark(name.c_str(), laneSlices, advance)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  };
  if (avx512Here()) {
    slices("Slice/1024-steps", &slice<SliceShapeOf<1024>>);
    slices("Slice/2048-steps", &slice<SliceShapeOf<2048>>);
    slices("Slice/4096-steps", &slice<SliceShapeOf<4096>>);
  }
  if (const primesearch::CheckPath* avx2 = primesearch::findCheckPath("avx2");
      avx2 != nullptr && avx2->isSupported()) {
    slices("Slice/avx2-path", avx2->advanceTrial);
  }
}

[[maybe_unused]] const bool registered = (registerAll(), true);

}  // namespace

BENCHMARK_MAIN();
