#include "search/trial_division.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "prime_sieve.hpp"
#include "search/kernels/kernels.hpp"

namespace primesearch {

void PrintTo(const CheckPath& path, std::ostream* out) { *out << path.name; }

namespace {

using testing::PrimeSieve;

// Primes up to 46349 cover the smallest prime factor of every candidate below 2^31 + 2^25.
const PrimeSieve& sieve() {
  static const PrimeSieve instance(46'350);
  return instance;
}

// The paths built for this processor's architecture; a test of one this processor cannot run
// is skipped with the reason.
std::vector<CheckPath> builtPaths(bool withReference) {
  std::vector<CheckPath> paths;
  for (const CheckPath& path : checkPaths()) {
    if (withReference || path.firstDivisor != &firstDivisorScalar) {
      paths.push_back(path);
    }
  }
  return paths;
}

std::string pathName(const ::testing::TestParamInfo<CheckPath>& path) {
  return std::string(path.param.name);
}

class PathTest : public ::testing::TestWithParam<CheckPath> {
 protected:
  void SetUp() override {
    if (!GetParam().isSupported()) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " path";
    }
  }
};

// Every path, the reference included.
class CheckPathTest : public PathTest {};
INSTANTIATE_TEST_SUITE_P(Built, CheckPathTest, ::testing::ValuesIn(builtPaths(true)), pathName);

// The paths that are checked against the reference; long trials take the reference itself minutes.
class FastPathTest : public PathTest {};
INSTANTIATE_TEST_SUITE_P(Built, FastPathTest, ::testing::ValuesIn(builtPaths(false)), pathName);

TEST_P(CheckPathTest, FindsTheFirstDivisorOfSmallCandidates) {
  struct Case {
    std::int64_t candidate;
    std::int64_t firstDivisor;
  };
  const Case cases[] = {
      {2, 2},  // no divisor to try
      {3, 3},    {4, 2},    {9, 3},
      {25, 5},   {49, 7},   {97, 97},
      {121, 11}, {169, 13}, {1'000'003, 1'000'003},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.firstDivisor, GetParam().firstDivisor(c.candidate)) << "candidate " << c.candidate;
  }
}

TEST_P(CheckPathTest, AgreesWithTheSieveOverAWholeRange) {
  const PrimeSieve& oracle = sieve();
  for (std::int64_t candidate = 2; candidate < 30'000; ++candidate) {
    ASSERT_EQ(oracle.smallestPrimeFactor(candidate), GetParam().firstDivisor(candidate))
        << "candidate " << candidate;
  }
}

// Candidates whose trial is long: primes near the top of the search, composites whose smallest
// factor is large, squares of primes, and the edges of the 32-bit lanes.
TEST_P(FastPathTest, AgreesWithTheSieveOnLongTrials) {
  std::vector<std::int64_t> candidates = {
      7001LL * 7013,      // two primes near the square root of the range
      7069LL * 7069,      // a prime's square
      49'999'991,         // the largest prime of the search
      46'337LL * 46'337,  // the largest prime square below 2^31
      2'147'483'647,      // the largest candidate the lanes take (a prime)
      2'147'483'648,      // the first that they leave to the reference
      2'147'483'649,
      46'349LL * 46'349,  // above 2^31: the reference path
  };
  for (std::int64_t candidate = 49'999'900; candidate < 50'000'000; ++candidate) {
    candidates.push_back(candidate);
  }
  for (const std::int64_t candidate : candidates) {
    ASSERT_EQ(sieve().smallestPrimeFactorOfLarge(candidate), GetParam().firstDivisor(candidate))
        << "candidate " << candidate;
  }
}

// A trial run slice by slice, as a check runs it; `slices` counts them.
std::int64_t firstDivisorInSlices(const CheckPath& path, std::int64_t candidate, int& slices) {
  TrialState state(candidate);
  slices = 1;
  while (!path.advanceTrial(state)) {
    ++slices;
  }
  return state.firstDivisor;
}

std::int64_t nextPrime(std::int64_t from) {
  while (sieve().smallestPrimeFactorOfLarge(from) != from) {
    ++from;
  }
  return from;
}

// Candidates whose first divisor is the last divisor of a slice or the first of the next: p * q
// for primes p on either side of each edge. Slices of one divisor at a time take every candidate on
// the scalar path and those above 2^31 on the others; slices of vector divisions take the divisors
// below the square root of smaller ones.
TEST_P(CheckPathTest, SlicedTrialFindsDivisorsAtTheEdgesOfSlices) {
  struct Edge {
    std::int64_t firstOfNextSlice;
    bool aboveLanes;  // q chosen so that p * q >= 2^31
  };
  std::vector<Edge> edges;
  for (const std::int64_t slice :
       {detail::kOneByOneSliceDivisors, std::int64_t{2} * detail::kOneByOneSliceDivisors}) {
    edges.push_back({2 + slice, true});
    edges.push_back({2 + slice, false});
  }
  for (const std::int64_t slice : {std::int64_t{detail::kByDivisionSliceDivisors},
                                   std::int64_t{2} * detail::kByDivisionSliceDivisors}) {
    edges.push_back({2 + slice, false});
  }
  for (const Edge& edge : edges) {
    std::int64_t before = edge.firstOfNextSlice - 1;
    while (sieve().smallestPrimeFactor(before) != before) {
      --before;
    }
    const std::int64_t after = nextPrime(edge.firstOfNextSlice);
    for (const std::int64_t p : {before, after}) {
      const std::int64_t q =
          nextPrime(edge.aboveLanes ? (detail::kLaneCandidateLimit + p - 1) / p : p + 1);
      const std::int64_t candidate = p * q;
      int slices = 0;
      ASSERT_EQ(sieve().smallestPrimeFactorOfLarge(candidate),
                firstDivisorInSlices(GetParam(), candidate, slices))
          << "candidate " << candidate;
      if (p == after && (edge.aboveLanes || GetParam().firstDivisor == &firstDivisorScalar)) {
        EXPECT_GE(slices, 2) << "candidate " << candidate << " should cross a slice's edge";
      }
    }
  }
}

// A vector path's lanes on their own, as the tests start them.
struct LaneKernel {
  const char* name;
  std::uint32_t (*firstDivisorInLanes)(std::uint32_t n, std::uint32_t from) noexcept;
  std::uint32_t sliceSteps;
};

// The lane kernels built for this processor that it can run.
std::vector<LaneKernel> supportedLaneKernels() {
  std::vector<LaneKernel> kernels = {
      {"portable", &detail::firstDivisorInLanesPortable, detail::kPortableSliceSteps}};
#if defined(PRIMESEARCH_KERNEL_AVX512)
  if (detail::avx512Supported()) {
    kernels.push_back({"avx512", &detail::firstDivisorInLanesAvx512, detail::kAvx512SliceSteps});
  } else {
    std::cout << "[   NOTE   ] the avx512 lanes are not tested: this processor cannot run them\n";
  }
#endif
#if defined(PRIMESEARCH_KERNEL_AVX2)
  if (findCheckPath("avx2")->isSupported()) {
    kernels.push_back({"avx2", &detail::firstDivisorInLanesAvx2, detail::kAvx2SliceSteps});
  }
#endif
#if defined(PRIMESEARCH_KERNEL_NEON)
  kernels.push_back({"neon", &detail::firstDivisorInLanesNeon, detail::kNeonSliceSteps});
#endif
  return kernels;
}

// The lanes never meet a divisor in a search (every composite has one below where they start), so
// these start them higher, below a divisor, to show that what they return is still the first one.
TEST(LaneKernelTest, ReturnsTheFirstDivisorAtOrAboveWhereTheLanesStart) {
  auto firstDivisorFrom = [](std::uint32_t n, std::uint32_t from) {
    for (std::uint32_t divisor = from; divisor < n; ++divisor) {
      if (n % divisor == 0) {
        return divisor;
      }
    }
    return n;
  };
  for (const auto& [name, kernel, sliceSteps] : supportedLaneKernels()) {
    // Every n of a stretch, so that divisors fall on every lane, at stretch ends and in the
    // leftover divisors after the last lane; small n leave no stretch at all.
    for (std::uint32_t n = 4; n < 12'000; ++n) {
      const std::uint32_t from = detail::laneStepStart(n);
      if (from >= n) {
        continue;
      }
      ASSERT_EQ(firstDivisorFrom(n, from), kernel(n, from)) << name << " n " << n;
    }
    // A divisor far into a long stretch, past many looks at the lanes and several slices.
    const std::uint32_t n = 3 * 1'000'003;
    ASSERT_EQ(1'000'003U, kernel(n, detail::laneStepStart(n))) << name;

    // The first lane's stretch starts at `from`, and a slice steps every lane sliceSteps times, so
    // that its last divisor tested is from + sliceSteps: divisors on either side of that edge.
    const std::uint32_t p = 1'000'003;
    for (const std::uint32_t before :
         {sliceSteps, sliceSteps + 1, 2 * sliceSteps, 2 * sliceSteps + 1}) {
      ASSERT_EQ(p, kernel(3 * p, p - before)) << name << " divisor " << before << " after from";
    }
  }
}

// A search takes the widest vector path the processor and its operating system support.
TEST(TrialDivisionTest, TheBestPathIsTheProcessorsOwnVectorPath) {
#if defined(PRIMESEARCH_KERNEL_NEON)
  EXPECT_EQ("neon", bestCheckPath().name);
#elif defined(PRIMESEARCH_KERNEL_AVX2)
  const char* expected = detail::avx512Supported()              ? "avx512"
                         : findCheckPath("avx2")->isSupported() ? "avx2"
                                                                : "portable";
  EXPECT_EQ(expected, bestCheckPath().name);
#else
  EXPECT_EQ("portable", bestCheckPath().name);
#endif
}

#if defined(PRIMESEARCH_KERNEL_AVX512)
// The instructions alone are not enough: without the operating system saving the opmask and the
// upper halves of the vector registers (XCR0), a context switch would corrupt the lanes.
TEST(TrialDivisionTest, Avx512IsUsableOnlyWithTheInstructionsAndTheRegistersSaved) {
  constexpr std::uint32_t kOsXsave = 1U << 27;
  constexpr std::uint32_t kF = 1U << 16, kDq = 1U << 17, kBw = 1U << 30, kVl = 1U << 31;
  constexpr std::uint32_t kAll = kF | kDq | kBw | kVl;
  constexpr std::uint64_t kZmmSaved = 0xE7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
  struct Case {
    const char* what;
    detail::X86VectorSupport support;
    bool usable;
  };
  const Case cases[] = {
      {"everything", {kOsXsave, kAll, kZmmSaved}, true},
      {"AVX2 alone", {kOsXsave, 1U << 5, 0x7}, false},
      {"the registers not saved (XCR0 of an AVX2 system)", {kOsXsave, kAll, 0x7}, false},
      {"the upper 16 registers not saved", {kOsXsave, kAll, kZmmSaved & ~0x80ULL}, false},
      {"the opmask registers not saved", {kOsXsave, kAll, kZmmSaved & ~0x20ULL}, false},
      {"XGETBV not enabled", {0, kAll, kZmmSaved}, false},
      {"no AVX512BW", {kOsXsave, kAll & ~kBw, kZmmSaved}, false},
      {"no AVX512VL", {kOsXsave, kAll & ~kVl, kZmmSaved}, false},
      {"no AVX512DQ", {kOsXsave, kAll & ~kDq, kZmmSaved}, false},
      {"AVX512F alone", {kOsXsave, kF, kZmmSaved}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.usable, detail::avx512Usable(c.support)) << c.what;
  }
}

bool answersNo() { return false; }
bool answersYes() { return true; }

// The choice among the paths with the detection answered both ways: a processor without AVX-512
// gets the AVX2 path (or the portable one), never the AVX-512 path.
TEST(TrialDivisionTest, TheChoiceFollowsTheDetection) {
  std::vector<CheckPath> paths(checkPaths().begin(), checkPaths().end());
  ASSERT_EQ("avx512", paths.front().name);
  ASSERT_EQ("avx2", paths[1].name);
  struct Case {
    bool (*avx512)();
    bool (*avx2)();
    const char* chosen;
  };
  for (const Case& c :
       {Case{&answersYes, &answersYes, "avx512"}, Case{&answersNo, &answersYes, "avx2"},
        Case{&answersNo, &answersNo, "portable"}}) {
    paths[0].isSupported = c.avx512;
    paths[1].isSupported = c.avx2;
    EXPECT_EQ(c.chosen, firstSupportedPath(paths).name);
  }
}
#endif

// Each thread counts on a counter of its own while it lives, and threads beyond those counters
// share one: a few callers, and more callers at once than there are counters, each twice over
// (the second wave takes up the counters the first left, with their counts).
TEST(TrialDivisionTest, CountsTheDivisionsOfEveryCallerOnEveryThread) {
  constexpr std::int64_t kEnd = 20'000;
  for (const std::int64_t callerCount : {4, 90}) {
    SCOPED_TRACE(callerCount);
    const TrialDivision trial(bestCheckPath());
    for (int wave = 1; wave <= 2; ++wave) {
      std::latch allStarted(callerCount);
      std::vector<std::jthread> callers;
      for (std::int64_t first = 2; first < 2 + callerCount; ++first) {
        callers.emplace_back([&trial, &allStarted, first, callerCount] {
          allStarted.arrive_and_wait();
          for (std::int64_t candidate = first; candidate < kEnd; candidate += callerCount) {
            (void)trial.isPrime(candidate);
          }
        });
      }
      callers.clear();
      EXPECT_EQ(wave * sieve().divisionsBelow(kEnd), trial.divisions());
    }
  }
}

TEST(TrialDivisionTest, IsPrimeAgreesWithTheSieve) {
  const TrialDivision trial(bestCheckPath());
  for (std::int64_t candidate = 2; candidate < 5'000; ++candidate) {
    EXPECT_EQ(sieve().smallestPrimeFactor(candidate) == candidate, trial.isPrime(candidate))
        << candidate;
  }
}

}  // namespace
}  // namespace primesearch
