/*
 * Checks verifyPrimeList and primeBitsBelow against the primes that PrimeSieve lists. The list
 * tests pass a list, intact or deliberately damaged, through verifyInRuns, which reverses it and
 * cuts it into runs, then compare the counts and sample entries of the Verdict. The table tests
 * read the bits back as numbers and interrupt the making of a table part way.
 */
#include "measure/verifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "prime_sieve.hpp"

namespace primesearch::measure {
namespace {

constexpr std::int64_t kEnd = 100'000;

std::vector<std::int64_t> primesBelow(std::int64_t end) {
  return testing::PrimeSieve(end).primes();
}

// The list cut into runs of different lengths, out of order within each, as a search leaves it.
Verdict verifyInRuns(std::vector<std::int64_t> list, std::int64_t end) {
  // Reversed, the largest entries land in the first run and each run descends.
  std::reverse(list.begin(), list.end());
  std::vector<std::span<std::int64_t>> runs;
  std::size_t at = 0;
  // Lengths double from 7: 20 entries give runs of 7 and 13, the last cut to what is left. An
  // empty list gives no runs.
  for (std::size_t length = 7; at < list.size(); length *= 2) {
    const std::size_t take = std::min(length, list.size() - at);
    // The spans point into this function's own copy of the list, so it must not be resized until
    // the verdict is returned.
    runs.emplace_back(list.data() + at, take);
    at += take;
  }
  return verifyPrimeList(runs, end);
}

TEST(VerifierTest, PassesEveryPrimeBelowTheEndExactlyOnce) {
  // No prime lies below 2, so that end checks an empty list with nothing expected.
  for (const std::int64_t end :
       {std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{100}, kEnd}) {
    const Verdict verdict = verifyInRuns(primesBelow(end), end);
    EXPECT_TRUE(verdict.passed()) << "end " << end;
    EXPECT_EQ(static_cast<std::int64_t>(primesBelow(end).size()), verdict.expected);
  }
}

TEST(VerifierTest, CountsMissingUnexpectedAndRepeatedEntries) {
  std::vector<std::int64_t> list = primesBelow(kEnd);
  std::erase(list, 7919);   // a prime missing
  list.push_back(104'729);  // a prime, but not below the end
  list.push_back(9'991);    // a composite: 97 x 103
  list.push_back(1);
  list.push_back(13);  // repeated
  list.push_back(13);
  const Verdict verdict = verifyInRuns(list, kEnd);
  EXPECT_FALSE(verdict.passed());
  EXPECT_EQ(9592, verdict.expected);
  EXPECT_EQ(1, verdict.missing);
  EXPECT_EQ((std::vector<std::int64_t>{7919}), verdict.firstMissing);
  EXPECT_EQ(3, verdict.unexpected);
  // Ascending, although they were appended in another order.
  EXPECT_EQ((std::vector<std::int64_t>{1, 9'991, 104'729}), verdict.firstUnexpected);
  // 13 now stands in the list three times, and each copy beyond the first counts.
  EXPECT_EQ(2, verdict.repeated);
  EXPECT_EQ((std::vector<std::int64_t>{13, 13}), verdict.firstRepeated);
}

TEST(VerifierTest, AnEmptyListMissesEveryPrime) {
  const Verdict verdict = verifyInRuns({}, 30);
  EXPECT_EQ(10, verdict.missing);
  // All ten are counted, but only the five smallest are listed.
  EXPECT_EQ((std::vector<std::int64_t>{2, 3, 5, 7, 11}), verdict.firstMissing);
}

TEST(VerifierTest, TheTableOfPrimesHoldsExactlyThePrimesBelowTheEnd) {
  for (const std::int64_t end : {std::int64_t{2}, std::int64_t{3}, std::int64_t{64},
                                 std::int64_t{65}, std::int64_t{600'001}}) {
    const std::vector<std::uint64_t> bits = primeBitsBelow(end);
    ASSERT_EQ(primeBitsBytes(end), bits.size() * sizeof(std::uint64_t)) << end;
    std::vector<std::int64_t> listed;
    // Goes through every bit of the last word, so a bit set at or above the end fails the test
    // too.
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(bits.size()) * 64; ++n) {
      const auto bit = static_cast<std::uint64_t>(n);
      if (((bits[bit / 64] >> (bit % 64)) & 1U) != 0) {
        listed.push_back(n);
      }
    }
    EXPECT_EQ(primesBelow(end), listed) << end;
  }
}

// The table before a long search takes seconds to make: a stop asked for is seen within one
// segment.
TEST(VerifierTest, TheTableIsGivenUpAsSoonAsAStopIsAskedFor) {
  int looks = 0;
  const std::vector<std::uint64_t> bits =
      primeBitsBelow(std::int64_t{1} << 24, [&looks] { return ++looks == 3; });
  EXPECT_TRUE(bits.empty());
  // Exactly three: the callback is not asked again once it has answered true.
  EXPECT_EQ(3, looks);
}

}  // namespace
}  // namespace primesearch::measure
