// The vector check paths' kernel. Each file that compiles a path includes this once, after defining
// PRIMESEARCH_LANES_TARGET to the function attribute of its instruction set; everything here has
// internal linkage, so no code compiled for one instruction set can stand in for another's.
//
// Algorithm: incremental remainders. For a candidate n and a divisor e, let q = n / e and r = n %
// e. Moving to e + 1 gives n = q (e + 1) + (r - q), so the new remainder is r - q, unless that is
// negative: then the quotient has dropped to q - 1 and the remainder is r - q + (e + 1). That one
// correction is enough whenever the quotient drops by at most 1 per step, that is whenever
// n / (e - 1) - n / e < 1 for the new divisor e, which holds once e (e - 1) > n. The lanes start
// at laneStepStart(n) = s + 1 or above, where s = floor(sqrt(n)), so every step lands on a divisor
// e >= s + 2 and e (e - 1) >= (s + 2)(s + 1) > n: every remainder a lane computes is exactly n % e,
// and e divides n exactly when it is 0. A step is a subtraction, an addition and an unsigned
// minimum (a negative r - q wraps to a value above 2^31 while r - q + e stays below it, so the
// minimum picks the corrected remainder), and the quotient's drop is the wrapped value's top bit.
// All values stay below 2^32 for n < 2^31.
//
// Layout: the divisors [from, n) are cut into one equal stretch per lane (the last few, fewer than
// the lane count, are tried one by one at the end). Each lane divides once to learn its first
// remainder and then steps through its stretch. Several independent vectors are stepped together
// because each step is a chain of dependent operations; interleaving hides their latency.
//
// Slices: a trial runs a slice at a time (TrialState). Between slices the lanes' quotients,
// remainders and smallest remainders wait in the state, and their divisors follow from the step;
// a slice loads them into registers, steps kSliceSteps times and stores them back, which costs a
// few dozen loads and stores against the hundreds of thousands of divisions of a slice.
//
// Order: lanes test their stretches side by side, not in ascending order. The path must still
// return the first divisor, so when the lanes find any divisor, the range is tried again one by one
// from `from`. That never happens in a search: every composite has a divisor below laneStepStart,
// which the path tests first (firstDivisorByDivision, below), so the lanes only run on primes and
// test every stretch to its end, exactly the divisions of the reference trial.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "search/kernels/kernels.hpp"

#ifndef PRIMESEARCH_LANES_TARGET
#error "define PRIMESEARCH_LANES_TARGET before including this file"
#endif

namespace primesearch::detail {
namespace {

// What a path's file chooses: its vector type, how many vectors the lanes step side by side,
// how many test divisors side by side below laneStepStart(n), and the steps of every lane in a
// slice.
template <typename U32Vector, std::uint32_t kLaneVectorCount, std::uint32_t kDivisionVectorCount,
          std::uint32_t kSliceStepCount>
struct LaneShape {
  using U32Vec = U32Vector;
  static constexpr std::uint32_t kLanesPerVector = sizeof(U32Vec) / sizeof(std::uint32_t);
  static constexpr std::uint32_t kVectors = kLaneVectorCount;
  static constexpr std::uint32_t kLanes = kLanesPerVector * kVectors;
  static constexpr std::uint32_t kDivisionVectors = kDivisionVectorCount;
  static constexpr std::uint32_t kSliceSteps = kSliceStepCount;
  static_assert(kLanes <= TrialState::kMostLanes &&
                kLanesPerVector <= TrialState::kMostLanesPerVector);
};

template <typename Vec>
PRIMESEARCH_LANES_TARGET Vec loadVector(const std::uint32_t* from) noexcept {
  Vec vector;
  std::memcpy(&vector, from, sizeof vector);
  return vector;
}

template <typename Vec>
PRIMESEARCH_LANES_TARGET void storeVector(std::uint32_t* to, const Vec& vector) noexcept {
  std::memcpy(to, &vector, sizeof vector);
}

// Whether any lane of a comparison's result is set: as 64-bit words, a few ORs, where a loop over
// the lanes compiles to an extraction of each.
template <typename Mask>
PRIMESEARCH_LANES_TARGET bool anyLaneSet(const Mask& mask) noexcept {
  static_assert(sizeof(Mask) % sizeof(std::uint64_t) == 0);
  std::uint64_t words[sizeof(Mask) / sizeof(std::uint64_t)];
  std::memcpy(words, &mask, sizeof mask);
  std::uint64_t any = 0;
  for (const std::uint64_t word : words) {
    any |= word;
  }
  return any != 0;
}

// Sets the lanes up for n from state.lanesFrom: each lane learns by division its quotient and
// remainder at the step where the trial takes the lanes up (the first step, or a later one for a
// part of a shared trial). Returns false when there are too few divisors for a stretch per lane.
template <typename Shape>
PRIMESEARCH_LANES_TARGET bool startLanes(TrialState& state) noexcept {
  using U32Vec = typename Shape::U32Vec;
  constexpr std::uint32_t kLanesPerVector = Shape::kLanesPerVector;
  constexpr std::uint32_t kLanes = Shape::kLanes;
  constexpr std::uint32_t kVectors = Shape::kVectors;

  const auto n = static_cast<std::uint32_t>(state.i);
  const std::uint32_t from = state.lanesFrom;
  const std::uint32_t stretch = (n - from) / kLanes;
  if (stretch == 0) {
    return false;
  }
  const std::uint32_t stepsDone = state.step;
  for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
    const std::uint32_t first = from + lane * stretch + stepsDone;
    state.quotient[lane] = n / first;
    state.remainder[lane] = n % first;
  }
  U32Vec smallest = loadVector<U32Vec>(&state.remainder[0]);
  for (std::uint32_t vector = 1; vector < kVectors; ++vector) {
    const U32Vec remainder = loadVector<U32Vec>(&state.remainder[vector * kLanesPerVector]);
    smallest = smallest < remainder ? smallest : remainder;
  }
  storeVector(&state.smallest[0], smallest);
  state.stretch = stretch;
  state.lanes = kLanes;
  state.step = stepsDone + 1;
  return true;
}

// Steps every lane up to kSliceSteps times, to the end of its stretch or of the part at most.
// Returns whether a lane has met a divisor.
template <typename Shape>
PRIMESEARCH_LANES_TARGET bool stepLanes(TrialState& state) noexcept {
  using U32Vec = typename Shape::U32Vec;
  constexpr std::uint32_t kLanesPerVector = Shape::kLanesPerVector;
  constexpr std::uint32_t kVectors = Shape::kVectors;
  constexpr std::uint32_t kSliceSteps = Shape::kSliceSteps;
  // Steps between two looks at whether any lane has met a divisor: rare enough to cost nothing,
  // often enough that a divisor ends the work soon after it is met.
  constexpr std::uint32_t kStepsPerLook = 512;

  const std::uint32_t stretch = state.stretch;
  const auto end = state.partEnd != 0 ? static_cast<std::uint32_t>(state.partEnd) : stretch;
  std::uint32_t step = state.step;
  const std::uint32_t sliceEnd = end - step > kSliceSteps ? step + kSliceSteps : end;

  U32Vec divisor[kVectors];
  U32Vec quotient[kVectors];
  U32Vec remainder[kVectors];
  for (std::uint32_t vector = 0; vector < kVectors; ++vector) {
    for (std::uint32_t lane = 0; lane < kLanesPerVector; ++lane) {
      // a lane's divisor after `step` steps of its stretch, counting its first as step 1
      divisor[vector][lane] =
          state.lanesFrom + (vector * kLanesPerVector + lane) * stretch + step - 1;
    }
    quotient[vector] = loadVector<U32Vec>(&state.quotient[vector * kLanesPerVector]);
    remainder[vector] = loadVector<U32Vec>(&state.remainder[vector * kLanesPerVector]);
  }
  // The smallest remainder seen in each lane: 0 exactly when the lane has met a divisor.
  U32Vec smallest = loadVector<U32Vec>(&state.smallest[0]);

  for (;;) {
    for (std::uint32_t lane = 0; lane < kLanesPerVector; ++lane) {
      if (smallest[lane] == 0) {
        return true;
      }
    }
    if (step == sliceEnd) {
      break;
    }
    const std::uint32_t lookAt = sliceEnd - step > kStepsPerLook ? step + kStepsPerLook : sliceEnd;
    for (; step < lookAt; ++step) {
      // Unrolled so that the vectors live in registers.
#pragma GCC unroll 8
      for (std::uint32_t vector = 0; vector < kVectors; ++vector) {
        divisor[vector] += 1;
        const U32Vec stepped = remainder[vector] - quotient[vector];
        const U32Vec corrected = stepped + divisor[vector];
        remainder[vector] = stepped < corrected ? stepped : corrected;
        quotient[vector] -= stepped >> 31;
      }
      // A tree of minimums keeps the chain that runs from step to step one operation long.
      U32Vec stepSmallest = remainder[0];
#pragma GCC unroll 8
      for (std::uint32_t vector = 1; vector < kVectors; ++vector) {
        stepSmallest = stepSmallest < remainder[vector] ? stepSmallest : remainder[vector];
      }
      smallest = smallest < stepSmallest ? smallest : stepSmallest;
    }
  }

  for (std::uint32_t vector = 0; vector < kVectors; ++vector) {
    storeVector(&state.quotient[vector * kLanesPerVector], quotient[vector]);
    storeVector(&state.remainder[vector * kLanesPerVector], remainder[vector]);
  }
  storeVector(&state.smallest[0], smallest);
  state.step = step;
  return false;
}

// The lanes of the block's `vector`-th vector whose odd divisor, below `end`, divides n.
template <typename Shape>
PRIMESEARCH_LANES_TARGET auto oddDivisorsDividing(
    const typename Shape::U32Vec& dividend, const std::uint32_t* inverses,
    const std::uint32_t* mostQuotients, const typename Shape::U32Vec& oddOffsets,
    const typename Shape::U32Vec& end, std::uint32_t first, std::uint32_t vector) noexcept {
  using U32Vec = typename Shape::U32Vec;
  constexpr std::uint32_t kLanesPerVector = Shape::kLanesPerVector;
  const auto inverse = loadVector<U32Vec>(inverses + vector * kLanesPerVector);
  const auto mostQuotient = loadVector<U32Vec>(mostQuotients + vector * kLanesPerVector);
  const U32Vec divisor = oddOffsets + (first + 2 * vector * kLanesPerVector);
  return (dividend * inverse <= mostQuotient) & (divisor < end);
}

// Below laneStepStart(n), where a quotient drops by more than one per step, each lane tests one
// divisor by its inverse (OddDivisorInverses): a multiplication and a comparison, exact. n is odd
// here (2 settles every even candidate first), so only odd divisors can divide it, and the lanes
// hold consecutive odd ones: a block of vectors in ascending order, the lanes of each ascending
// too, so the first lane that finds a divisor holds the first divisor. The last block runs past
// `to` with its lanes there left out. Returns the first divisor of n in [from, to), or `to` when
// there is none.
template <typename Shape>
PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorByDivision(std::uint32_t n, std::uint32_t from,
                                                              std::uint32_t to) noexcept {
  using U32Vec = typename Shape::U32Vec;
  using Mask = decltype(U32Vec{} < U32Vec{});
  constexpr std::uint32_t kVectors = Shape::kDivisionVectors;
  constexpr std::uint32_t kLanesPerVector = Shape::kLanesPerVector;
  constexpr std::uint32_t kBlock = 2 * kVectors * kLanesPerVector;  // divisors, odd and even

  if (n % 2 == 0) {
    return firstDivisorBetween(n, from, to);
  }
  const U32Vec dividend = U32Vec{} + n;
  const U32Vec end = U32Vec{} + to;
  U32Vec oddOffsets;
  for (std::uint32_t lane = 0; lane < kLanesPerVector; ++lane) {
    oddOffsets[lane] = 2 * lane;
  }
  // Divisor d's inverse is at d / 2; the table holds every block that starts below 2^16.
  for (std::uint32_t first = from | 1U; first < to; first += kBlock) {
    const std::uint32_t* const inverses = &kOddDivisorInverses.inverse[first / 2];
    const std::uint32_t* const mostQuotients = &kOddDivisorInverses.mostQuotient[first / 2];
    Mask any{};
#pragma GCC unroll 8
    for (std::uint32_t vector = 0; vector < kVectors; ++vector) {
      any |= oddDivisorsDividing<Shape>(dividend, inverses, mostQuotients, oddOffsets, end, first,
                                        vector);
    }
    if (!anyLaneSet(any)) {
      continue;
    }
    for (std::uint32_t vector = 0; vector < kVectors; ++vector) {
      const Mask divides = oddDivisorsDividing<Shape>(dividend, inverses, mostQuotients, oddOffsets,
                                                      end, first, vector);
      for (std::uint32_t lane = 0; lane < kLanesPerVector; ++lane) {
        if (divides[lane] != 0) {
          return first + 2 * (vector * kLanesPerVector + lane);
        }
      }
    }
  }
  return to;
}

// One slice of a trial on a vector path. The stages run in order: divisors below laneStepStart(n)
// a vector at a time, where every composite meets its first divisor; then the lanes, which on a
// prime test every remaining divisor, exactly the divisions of the reference trial; then the few
// divisors left over after the last stretch, one by one. When the lanes meet a divisor, which only
// happens when they are started by hand below one, the divisors from lanesFrom are tried again one
// by one, so that the first is the one found.
//
// A part of a shared trial (TrialState::partEnd) stops at its end within the stage it is in; it
// goes on into the next stage only when it holds the stage's own end. A part that ends without a
// divisor finishes with i as its first divisor: none in the part.
template <typename Shape>
PRIMESEARCH_LANES_TARGET bool advanceTrialInLanes(TrialState& state) noexcept {
  constexpr std::uint32_t kLanes = Shape::kLanes;

  if (state.stage == kStageStart) {
    if (const std::int64_t divisor = firstSmallDivisor(state.i); divisor != 0) {
      state.firstDivisor = divisor;
      return true;
    }
    const auto n = static_cast<std::uint32_t>(state.i);
    const std::uint32_t lanesFrom = state.i < kLaneCandidateLimit ? laneStepStart(n) : 0;
    if (lanesFrom == 0 || lanesFrom >= n) {
      state.stage = kStageOneByOne;  // from 2: its slices' edges stay where the reference has them
    } else {
      state.stage = kStageByDivision;
      state.lanesFrom = lanesFrom;
      state.next = std::min<std::int64_t>(kFirstDivisorAfterSmall, lanesFrom);
    }
  }
  switch (state.stage) {
    case kStageByDivision: {
      const auto n = static_cast<std::uint32_t>(state.i);
      const auto from = static_cast<std::uint32_t>(state.next);
      const auto end =
          state.partEnd != 0 ? static_cast<std::uint32_t>(state.partEnd) : state.lanesFrom;
      const std::uint32_t to =
          end - from > kByDivisionSliceDivisors ? from + kByDivisionSliceDivisors : end;
      const std::uint32_t divisor = firstDivisorByDivision<Shape>(n, from, to);
      if (divisor != to) {
        state.firstDivisor = divisor;
        return true;
      }
      state.next = to;
      if (to == end) {
        if (state.partEnd != 0) {
          state.firstDivisor = state.i;
          return true;
        }
        // The lanes' layout, before they start: what a thread that shares the trial splits.
        state.stage = kStageStartLanes;
        state.stretch = (n - state.lanesFrom) / kLanes;
        state.lanes = kLanes;
      }
      return false;
    }
    case kStageStartLanes:
      if (!startLanes<Shape>(state)) {
        state.stage = kStageOneByOne;
        state.next = state.lanesFrom;
        return advanceOneByOne(state);
      }
      state.stage = kStageLaneSteps;
      [[fallthrough]];
    case kStageLaneSteps:
      if (stepLanes<Shape>(state)) {
        state.stage = kStageOneByOne;
        state.next = state.lanesFrom;
        state.partEnd = 0;
        return false;
      }
      if (state.partEnd != 0 && state.step == state.partEnd) {
        state.firstDivisor = state.i;
        return true;
      }
      if (state.step != state.stretch) {
        return false;
      }
      state.stage = kStageOneByOne;
      state.next = state.lanesFrom + std::int64_t{kLanes} * state.stretch;
      return advanceOneByOne(state);
    default:
      return advanceOneByOne(state);
  }
}

template <typename Shape>
PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorInLanesOnly(std::uint32_t n,
                                                               std::uint32_t from) noexcept {
  TrialState state(n);
  state.stage = kStageStartLanes;
  state.lanesFrom = from;
  while (!advanceTrialInLanes<Shape>(state)) {
  }
  return static_cast<std::uint32_t>(state.firstDivisor);
}

template <typename Shape>
PRIMESEARCH_LANES_TARGET std::int64_t wholeTrialInLanes(std::int64_t i) noexcept {
  TrialState state(i);
  while (!advanceTrialInLanes<Shape>(state)) {
  }
  return state.firstDivisor;
}

}  // namespace
}  // namespace primesearch::detail
