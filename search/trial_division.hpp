#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace primesearch {

// A trial division in progress, between two slices of it.
//
// The trial of a candidate i >= 2 tests every divisor from 2 to i - 1 in ascending order and stops
// at the first that divides i. It runs in slices of about ten microseconds, so that a thread
// with other duties (the driver, which polls the channel between slices) can run part of a trial
// and take it up again later, or hand it to another thread. Between slices the whole of the trial
// is here, as plain data that a check keeps in its frame.
struct TrialState {
  explicit TrialState(std::int64_t candidate) noexcept : i(candidate) {}

  bool isPrime() const noexcept { return firstDivisor == i; }

  std::int64_t i;
  // The first divisor, or i itself when none divides i (i is prime); 0 until the trial finishes.
  // For a part of a shared trial: the first divisor in the part, or i when none is.
  std::int64_t firstDivisor = 0;

  // Where the next slice takes up the trial: the check paths' own.
  std::int64_t next = 2;  // the next divisor to test
  // A trial that idle threads share runs in parts, each with a state of its own. Where this part
  // stops within the stage it is in, in that stage's terms (a divisor, or a step of the lanes);
  // 0 when it runs to the stage's own end and on to the next stage, as a whole trial does.
  std::int64_t partEnd = 0;
  std::uint32_t stage = 0;
  std::uint32_t lanesFrom = 0;
  std::uint32_t stretch = 0;
  std::uint32_t step = 0;
  std::uint32_t lanes = 0;
  // The widest path's lanes: 8 vectors of 16 (avx512). Between slices the quotients and
  // remainders of every lane wait here; `smallest` folds them into one vector's width.
  static constexpr std::size_t kMostLanes = 128;
  static constexpr std::size_t kMostLanesPerVector = 16;
  std::array<std::uint32_t, kMostLanes> quotient;
  std::array<std::uint32_t, kMostLanes> remainder;
  std::array<std::uint32_t, kMostLanesPerVector> smallest;
};

// The divisors below kFirstDivisorAfterSmall, which the check paths try before anything else: the
// primes among them in ascending order are enough, since any divisor below 17 has one of them as a
// factor that divides n and comes first, and a remainder by a constant is a multiplication. Four
// candidates in five have one of them as a factor, and this settles them in a few nanoseconds,
// before a square root or a vector division. Returns the first of them that divides i (i itself
// for a prime below 17), or 0 when none does.
inline constexpr std::int64_t kFirstDivisorAfterSmall = 17;

constexpr std::int64_t firstSmallDivisor(std::int64_t i) noexcept {
  constexpr std::uint64_t kSmallPrimes[] = {2, 3, 5, 7, 11, 13};
  const auto n = static_cast<std::uint64_t>(i);
#pragma GCC unroll 6
  for (const std::uint64_t prime : kSmallPrimes) {
    if (n % prime == 0) {
      return static_cast<std::int64_t>(prime);
    }
  }
  return 0;
}

// Runs one slice of the trial in `state`; returns whether the trial has finished.
using AdvanceTrialFn = bool (*)(TrialState& state) noexcept;

// Finds the first divisor of a candidate i >= 2 in one go: the whole trial. Returns that divisor,
// or i itself when none divides i.
using FirstDivisorFn = std::int64_t (*)(std::int64_t i) noexcept;

// The reference trial: one signed 64-bit remainder per divisor, in one plain loop. Every path must
// agree with it.
std::int64_t firstDivisorScalar(std::int64_t i) noexcept;

// The divisions the trial makes on i before it stops at firstDivisor: a prime p costs p - 2, a
// composite its smallest prime factor - 1.
constexpr std::int64_t divisionsMade(std::int64_t i, std::int64_t firstDivisor) noexcept {
  return firstDivisor == i ? i - 2 : firstDivisor - 1;
}

// How far the trial in `state` has come, in divisors passed: those tested so far, as the trial
// counts them, for a part of a shared trial from the trial's start. It grows slice by slice to the
// trial's count; a thread that runs a slice made about the difference in divisions.
std::int64_t divisorsPassed(const TrialState& state) noexcept;
// Where, in those terms, the finished trial in `state` tested `divisor`: the divisors it had
// passed just before the slice that tested it (the lanes test a step of every stretch at once).
std::int64_t divisorsPassedBefore(const TrialState& state, std::int64_t divisor) noexcept;

// One way of computing the trial, for the processors that have what it needs.
struct CheckPath {
  // Some 5 microseconds of a core's divisions on AVX2: small enough that the primes of a search to
  // a million, the trials that a machine with more processors than checks must share, split into
  // a part for every thread, and large enough that a trial split into parts of this size to the
  // last costs about 1% more than whole (bench/split_bench: parts of 2^14 cost 10%).
  static constexpr std::int64_t kSmallestSharedPart = std::int64_t{1} << 16;

  std::string_view name;
  bool (*isSupported)();
  AdvanceTrialFn advanceTrial;  // a slice at a time
  FirstDivisorFn firstDivisor;  // the whole trial at once
  // The fewest divisions a part of a shared trial has on this path: about the same time on every
  // path, so more divisions on a faster one.
  std::int64_t smallestSharedPart = kSmallestSharedPart;
};

// Every check path, best first; "scalar" is the reference and runs everywhere.
std::span<const CheckPath> checkPaths() noexcept;
// The first of `paths` whose isSupported() says yes; the last (the reference) when none does.
const CheckPath& firstSupportedPath(std::span<const CheckPath> paths) noexcept;
// The first path this processor supports, chosen once.
const CheckPath& bestCheckPath() noexcept;
// The path of that name, or nullptr.
const CheckPath* findCheckPath(std::string_view name) noexcept;

// Trial division on one path, counting the divisions made by every caller on every thread. Counting
// costs a load and a store per candidate: each thread adds to a counter that it alone writes, on a
// cache line of its own (past 64 threads at once, the rest share one with a locked add).
//
// The trials of the check paths may be shared: threads with nothing to do take parts of what is
// left of a long one (see shared_trial.hpp), none smaller than smallestSharedPart() divisions.
class TrialDivision {
 public:
  explicit TrialDivision(const CheckPath& path) noexcept
      : TrialDivision(path, path.smallestSharedPart) {}
  TrialDivision(const CheckPath& path, std::int64_t smallestSharedPart) noexcept
      : advanceTrial_(path.advanceTrial),
        smallestSharedPart_(smallestSharedPart),
        settlesBySmallPrimes_(true) {}
  // A trial of its own (a test's), which is never shared.
  explicit TrialDivision(AdvanceTrialFn advanceTrial) noexcept : advanceTrial_(advanceTrial) {}
  TrialDivision(const TrialDivision&) = delete;
  TrialDivision& operator=(const TrialDivision&) = delete;

  // Runs one slice of the trial; returns whether it has finished, and then counts its divisions.
  bool advance(TrialState& state) const noexcept {
    if (!advanceTrial_(state)) {
      return false;
    }
    countDivisions(divisionsMade(state.i, state.firstDivisor));
    return true;
  }

  // Runs one slice of a part of a shared trial, which counts nothing: the trial is counted once,
  // by countTrial(), when its last part has ended.
  bool advancePart(TrialState& state) const noexcept { return advanceTrial_(state); }
  void countTrial(std::int64_t i, std::int64_t firstDivisor) const noexcept {
    countDivisions(divisionsMade(i, firstDivisor));
  }
  // The trial's first divisor when the primes below 17 settle it (firstSmallDivisor()), as a check
  // path's first slice would: then no state of the trial need be built. 0 when they do not, or
  // when the trial is not a check path's (a test's own trial decides everything itself).
  std::int64_t settledAtOnce(std::int64_t i) const noexcept {
    return settlesBySmallPrimes_ ? firstSmallDivisor(i) : 0;
  }
  // The fewest divisions a part of a shared trial has; 0 when trials are never shared.
  std::int64_t smallestSharedPart() const noexcept { return smallestSharedPart_; }

  // The whole trial of i at once.
  bool isPrime(std::int64_t i) const noexcept {
    TrialState state(i);
    while (!advance(state)) {
    }
    return state.isPrime();
  }

  // All divisions counted so far; exact once the callers' trials have finished.
  std::int64_t divisions() const noexcept;

 private:
  // One counter for each thread that holds a slot (CounterSlot in the .cpp), and past the last
  // the one that every other thread shares.
  static constexpr std::size_t kLeasedCounters = 64;
  struct alignas(64) Counter {
    std::atomic<std::int64_t> value{0};
  };

  void countDivisions(std::int64_t count) const noexcept;

  AdvanceTrialFn advanceTrial_;
  std::int64_t smallestSharedPart_ = 0;
  bool settlesBySmallPrimes_ = false;
  mutable std::array<Counter, kLeasedCounters + 1> counters_{};
};

}  // namespace primesearch
