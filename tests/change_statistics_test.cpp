// The statistics of a comparison against oracles of their own: the signed-rank distribution by
// enumerating every signing, each interval by inverting its test, and Holm's correction on a
// worked example.

#include "bench_tool/compare/change_statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "measure/rank_test.hpp"

namespace primesearch::bench {
namespace {

// The exact two-sided p of the signed-rank statistic of `differences` (no zeros, no tied sizes),
// by trying every one of the 2^n signings of their ranks.
double enumeratedSignedRankP(const std::vector<double>& differences) {
  std::vector<double> sizes;
  for (const double difference : differences) {
    sizes.push_back(std::abs(difference));
  }
  std::vector<double> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = differences.size();
  double observed = 0;
  for (std::size_t at = 0; at < n; ++at) {
    const auto rank = static_cast<double>(std::find(sorted.begin(), sorted.end(), sizes[at]) -
                                          sorted.begin() + 1);
    observed += differences[at] > 0 ? rank : 0;
  }
  const double centre = static_cast<double>(n * (n + 1)) / 4;
  std::uint64_t asFar = 0;
  for (std::uint64_t signs = 0; signs < (std::uint64_t{1} << n); ++signs) {
    double wPlus = 0;
    for (std::size_t rank = 1; rank <= n; ++rank) {
      wPlus += (signs >> (rank - 1) & 1U) != 0 ? static_cast<double>(rank) : 0;
    }
    asFar += std::abs(wPlus - centre) >= std::abs(observed - centre) - 1e-9 ? 1U : 0U;
  }
  return static_cast<double>(asFar) / std::ldexp(1.0, static_cast<int>(n));
}

TEST(ChangeStatisticsTest, TheSignedRankTestMatchesEverySigningOrItsNormalApproximation) {
  const std::vector<std::vector<double>> exactCases{
      // x - y of a classic paired example (depression scores before and after): V = 40, two-sided
      // p = 0.039.
      {0.952, -0.147, 1.022, 0.43, 0.62, 0.59, 0.49, -0.08, 0.01},
      {1, 2, 3, 4, 5, 6},
      {-1, 2, -3, 4, -5, 6, -7, 8},
      {0.3, -1.7, 2.2, 0.9, -0.4, 1.1, 5.0, -2.6, 0.05, 3.3, -0.7, 1.9},
  };
  for (const std::vector<double>& differences : exactCases) {
    const SignedRankTest test = wilcoxonSignedRank(differences);
    EXPECT_TRUE(test.exact);
    EXPECT_EQ(differences.size(), test.used);
    EXPECT_NEAR(enumeratedSignedRankP(differences), test.pValue, 1e-12)
        << ::testing::PrintToString(differences);
  }
  const SignedRankTest depression = wilcoxonSignedRank(exactCases[0]);
  EXPECT_DOUBLE_EQ(40, depression.wPlus);
  EXPECT_NEAR(0.0390625, depression.pValue, 1e-12);  // 20 of the 512 signings

  // Zeros carry no sign and are dropped.
  const SignedRankTest withZeros = wilcoxonSignedRank(std::vector<double>{0, 1, 2, 0, 3, 4, 5, 6});
  EXPECT_EQ(6U, withZeros.used);
  EXPECT_NEAR(2.0 / 64, withZeros.pValue, 1e-12);

  // Six equal sizes: W+ = 21 of 21, variance 6*7*13/24 - (6^3 - 6)/48 = 18.375, so
  // z = (21 - 10.5 - 0.5) / sqrt(18.375) = 2.33286 and p = 0.0196562.
  const SignedRankTest tied = wilcoxonSignedRank(std::vector<double>(6, 2.5));
  EXPECT_FALSE(tied.exact);
  EXPECT_NEAR(0.0196562, tied.pValue, 1e-7);
  EXPECT_DOUBLE_EQ(1, wilcoxonSignedRank(std::vector<double>{0, 0, 0}).pValue);
}

// Shifts just inside an interval are ones its test does not reject at 5%, and shifts just outside
// are ones it does: the interval is its test inverted.
TEST(ChangeStatisticsTest, EachIntervalHoldsTheShiftsItsTestAccepts) {
  constexpr double kJust = 1e-7;
  const std::vector<std::vector<double>> pairedCases{
      {5.1, 3.2, 7.7, 4.0, 6.3, 2.9, 5.6, 4.4, 8.1, 3.7},
      {0.3, -1.7, 2.2, 0.9, -0.4, 1.1, 5.0, -2.6, 0.05, 3.3, -0.7, 1.9},
  };
  for (const std::vector<double>& differences : pairedCases) {
    const Interval interval = pairedShiftInterval(differences, 0.95);
    auto pAt = [&differences](double shift) {
      std::vector<double> moved;
      for (const double difference : differences) {
        moved.push_back(difference - shift);
      }
      return enumeratedSignedRankP(moved);
    };
    EXPECT_GT(pAt(interval.low + kJust), 0.05) << interval.low;
    EXPECT_GT(pAt(interval.high - kJust), 0.05) << interval.high;
    EXPECT_LE(pAt(interval.low - kJust), 0.05) << interval.low;
    EXPECT_LE(pAt(interval.high + kJust), 0.05) << interval.high;
  }

  const std::vector<double> before{10.2, 11.9, 9.7, 10.8, 12.4, 10.1, 11.3};
  const std::vector<double> after{12.6, 13.1, 11.0, 14.2, 12.2, 13.7};
  const Interval shift = shiftInterval(before, after, 0.95);
  auto pAt = [&](double moved) {
    std::vector<double> back;
    for (const double value : after) {
      back.push_back(value - moved);
    }
    return measure::mannWhitney(before, back).pValue;
  };
  EXPECT_GT(pAt(shift.low + kJust), 0.05);
  EXPECT_GT(pAt(shift.high - kJust), 0.05);
  EXPECT_LE(pAt(shift.low - kJust), 0.05);
  EXPECT_LE(pAt(shift.high + kJust), 0.05);

  // Five pairs cannot reach 5% two-sided (the smallest p is 2/32): no bound at all.
  const Interval few = pairedShiftInterval(std::vector<double>{1, 2, 3, 4, 5}, 0.95);
  EXPECT_TRUE(std::isinf(few.low) && few.low < 0);
  EXPECT_TRUE(std::isinf(few.high) && few.high > 0);
}

// Past the exact tables the normal approximation bounds the interval: 200 pairs of a known
// centre, and two samples of 40, hold it.
TEST(ChangeStatisticsTest, LargeSamplesGetAnIntervalAroundTheirCentre) {
  std::vector<double> differences;
  std::vector<double> before;
  std::vector<double> after;
  for (int at = 0; at < 200; ++at) {
    differences.push_back(3 + std::sin(at * 1.7) * 2);  // centred on 3, symmetric
  }
  for (int at = 0; at < 40; ++at) {
    before.push_back(100 + std::sin(at * 2.3) * 5);
    after.push_back(110 + std::sin(at * 0.9 + 1) * 5);
  }
  const Interval paired = pairedShiftInterval(differences, 0.95);
  EXPECT_LT(paired.low, 3);
  EXPECT_GT(paired.high, 3);
  EXPECT_GT(paired.low, 2.5);
  EXPECT_LT(paired.high, 3.5);
  const Interval shift = shiftInterval(before, after, 0.95);
  EXPECT_LT(shift.low, 10);
  EXPECT_GT(shift.high, 10);
  EXPECT_GT(shift.low, 7);
  EXPECT_LT(shift.high, 13);
}

TEST(ChangeStatisticsTest, HolmsCorrectionStepsDownAndNeverFalls) {
  // Sorted 0.005, 0.01, 0.03, 0.04 times 4, 3, 2, 1: 0.02, 0.03, 0.06, 0.04, the last raised to
  // 0.06 so that a larger p never gets a smaller adjusted one.
  const std::vector<double> adjusted = holmAdjusted(std::vector<double>{0.01, 0.04, 0.03, 0.005});
  const std::vector<double> expected{0.03, 0.06, 0.06, 0.02};
  ASSERT_EQ(expected.size(), adjusted.size());
  for (std::size_t at = 0; at < expected.size(); ++at) {
    EXPECT_NEAR(expected[at], adjusted[at], 1e-12) << at;
  }
  EXPECT_DOUBLE_EQ(1, holmAdjusted(std::vector<double>{0.5, 0.6, 0.7})[0]);
  EXPECT_TRUE(holmAdjusted(std::vector<double>{}).empty());
}

}  // namespace
}  // namespace primesearch::bench
