#include "search/shared_trial.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "search/kernels/kernels.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

void PrintTo(const CheckPath& path, std::ostream* out) { *out << path.name; }

namespace {

using testing::PrimeSieve;

// Primes up to 46349 cover the smallest prime factor of every candidate below 2^31.
const PrimeSieve& sieve() {
  static const PrimeSieve instance(46'350);
  return instance;
}

struct Outcome {
  std::int64_t firstDivisor = 0;
  std::int64_t shares = 0;      // of every part, the whole included
  std::size_t parts = 1;        // the whole and those split off
  bool foundByAnother = false;  // a part split off found the first divisor
};

// A trial shared among parts as threads share it, but on one thread, in an order that a seeded
// generator picks: each step either runs a slice of a part (which opens to splitting and closes
// as a check's parts do) or splits off an open part, whose owner is between slices, at whatever
// point of its stage it stands: the upper half, as a worker takes it, or the smallest part, as the
// driver does. A part split off may be opened before its first slice, as a worker opens it.
Outcome runShared(const TrialDivision& trial, const TrialState& start, std::uint32_t seed) {
  constexpr std::size_t kMostParts = 40;
  const std::int64_t i = start.i;
  SharedTrial shared(i);
  std::vector<std::unique_ptr<TrialPart>> parts;
  parts.push_back(std::make_unique<TrialPart>(start, i - 2, shared, trial));
  std::vector<TrialPart*> running = {parts.front().get()};
  std::mt19937 random(seed);
  Outcome outcome;
  while (!running.empty()) {
    std::size_t at = random() % running.size();
    const bool splits = random() % 2 == 0;
    // Even seeds split the first part over and over, so that its end comes down below the first
    // divisor even where the range above it is vast (the reference path's).
    if (splits && seed % 2 == 0 && running.front() == parts.front().get()) {
      at = 0;
    }
    TrialPart& part = *running[at];
    // Parts above the first divisor run until the part that holds it has found it, which here
    // gets one step in as many as there are parts: a bound on them bounds the test's time.
    if (splits && part.isOpen() && parts.size() < kMostParts) {
      TrialState taken(i);
      const std::int64_t most = random() % 3 == 0 ? trial.smallestSharedPart() : 0;
      if (const std::int64_t share = part.splitOff(taken, most); share > 0) {
        // A part that holds its stage's end holds the stages after it too.
        EXPECT_TRUE(most == 0 || taken.partEnd == 0 || share <= most)
            << "candidate " << i << ": a smallest part of " << share << " divisions";
        parts.push_back(std::make_unique<TrialPart>(taken, share, shared, trial));
        running.push_back(parts.back().get());
        if (random() % 2 == 0 && parts.back()->worthOpening()) {
          parts.back()->open();
        }
      }
      continue;
    }
    if (part.advance()) {
      if (part.isOpen()) {
        part.close();
      }
      part.report();
      outcome.foundByAnother |= &part != parts.front().get() && part.state().firstDivisor != i &&
                                part.state().firstDivisor == sieve().smallestPrimeFactorOfLarge(i);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_EQ(running.empty(), shared.partEnded()) << "candidate " << i;
    } else if (part.isOpen() && part.closing()) {
      part.close();
    } else if (!part.isOpen() && part.worthOpening()) {
      part.open();
    }
  }
  // A trial that was never split is its whole part's, as in a check.
  outcome.firstDivisor =
      shared.split() ? shared.firstDivisor() : parts.front()->state().firstDivisor;
  outcome.parts = parts.size();
  for (const std::unique_ptr<TrialPart>& part : parts) {
    outcome.shares += part->share();
  }
  return outcome;
}

// Every path built for this architecture; one this processor cannot run is skipped, saying so.
class SharedTrialTest : public ::testing::TestWithParam<CheckPath> {
 protected:
  void SetUp() override {
    if (!GetParam().isSupported()) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " path";
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Built, SharedTrialTest, ::testing::ValuesIn(checkPaths()),
                         [](const ::testing::TestParamInfo<CheckPath>& path) {
                           return std::string(path.param.name);
                         });

// Parts of a few hundred divisions, so that every stage of these trials splits many times over:
// the divisors below the square root (where every composite ends), the lanes, the one-by-one
// divisors of the reference path and of the lanes' leftovers.
TEST_P(SharedTrialTest, PartsFindTheFirstDivisorAndShareTheTrialsCount) {
  constexpr std::int64_t kSmallestPart = 256;
  const TrialDivision trial(GetParam(), kSmallestPart);
  enum Expect { kWhole, kSplit, kFoundLate };
  struct Case {
    std::int64_t candidate;
    Expect expect;
  };
  const Case cases[] = {
      {2, kWhole},
      {3, kWhole},
      {25, kWhole},
      {65'537, kWhole},           // all of it within the first slices
      {1'000'003, kSplit},        // a prime of many parts
      {3LL * 1'000'003, kWhole},  // a composite that ends at once
      {10'007LL * 10'009, kFoundLate},
      {30'011LL * 30'013, kFoundLate},
      {46'337LL * 46'337, kFoundLate},  // the largest prime square below 2^31
      {46'327LL * 46'337, kFoundLate},
  };
  const PrimeSieve& oracle = sieve();
  for (const Case& c : cases) {
    const std::int64_t expected = oracle.smallestPrimeFactorOfLarge(c.candidate);
    bool foundByAnother = false;
    std::size_t mostParts = 1;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      const Outcome outcome = runShared(trial, TrialState(c.candidate), seed);
      ASSERT_EQ(expected, outcome.firstDivisor) << "candidate " << c.candidate << " seed " << seed;
      // However it was split, the parts hold the whole range between them.
      EXPECT_EQ(c.candidate - 2, outcome.shares) << "candidate " << c.candidate;
      foundByAnother |= outcome.foundByAnother;
      mostParts = std::max(mostParts, outcome.parts);
    }
    if (c.expect == kFoundLate) {
      EXPECT_TRUE(foundByAnother) << "candidate " << c.candidate
                                  << ": no split-off part found the first divisor";
    }
    if (c.expect == kSplit) {
      EXPECT_GT(mostParts, 4U) << "candidate " << c.candidate << " was hardly split";
    }
  }
}

// The lanes never meet a divisor in a search (every composite has one below where they start), so
// these start them by hand below one: parts split off the lanes test every divisor of theirs,
// and the first divisor from where the lanes start is still the one found.
TEST_P(SharedTrialTest, LanesSplitOffMeetTheDivisorsInThem) {
  if (GetParam().firstDivisor == &firstDivisorScalar) {
    GTEST_SKIP() << "the reference path has no lanes";
  }
  const TrialDivision trial(GetParam(), 256);
  for (const std::int64_t p : {1'000'003LL, 1'299'709LL}) {
    for (const std::int64_t candidate : {3 * p, 7 * p}) {
      TrialState start(candidate);
      start.stage = detail::kStageStartLanes;
      start.lanesFrom = detail::laneStepStart(static_cast<std::uint32_t>(candidate));
      for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        const Outcome outcome = runShared(trial, start, seed);
        ASSERT_EQ(p, outcome.firstDivisor) << "candidate " << candidate << " seed " << seed;
        EXPECT_GT(outcome.parts, 2U) << "candidate " << candidate;
      }
    }
  }
}

// A trial division without a smallest part keeps every trial whole.
TEST_P(SharedTrialTest, NothingIsSplitWithoutASmallestPart) {
  const TrialDivision whole(GetParam(), 0);
  for (const std::int64_t candidate : {1'000'003LL, 46'337LL * 46'337}) {
    const Outcome outcome = runShared(whole, TrialState(candidate), 7);
    EXPECT_EQ(1U, outcome.parts);
    EXPECT_EQ(sieve().smallestPrimeFactorOfLarge(candidate), outcome.firstDivisor);
  }
}

}  // namespace
}  // namespace primesearch
