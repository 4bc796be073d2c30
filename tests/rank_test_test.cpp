// The Mann-Whitney U test against published critical values and figures worked by hand.

#include "measure/rank_test.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace primesearch::measure {
namespace {

// Two samples of m and n distinct values whose U (the pairs with the first's value above the
// second's) is `u`: the first's values start below all of the second's, and each step moves one of
// them past one more of the second's.
void samplesWithU(std::size_t m, std::size_t n, std::size_t u, std::vector<double>& a,
                  std::vector<double>& b) {
  std::vector<std::size_t> passed(m, 0);  // of the second's values below each of the first's
  for (std::size_t step = 0, at = m; step < u; ++step) {
    at = at == 0 ? m - 1 : at - 1;
    while (passed[at] == n) {
      at = at == 0 ? m - 1 : at - 1;
    }
    ++passed[at];
  }
  a.clear();
  b.clear();
  for (std::size_t j = 0; j < n; ++j) {
    b.push_back(static_cast<double>(10 * j + 10));
  }
  for (std::size_t i = 0; i < m; ++i) {
    a.push_back(static_cast<double>(10 * passed[i]) + static_cast<double>(i + 1) * 0.01);
  }
}

// The critical values of U for a two-sided test at 0.05, as the published tables give them: U at
// or below the value is significant, one above it is not.
TEST(RankTest, ExactPValuesStraddleThePublishedCriticalValues) {
  struct Case {
    std::size_t m, n, critical;
  };
  for (const Case& c : {Case{5, 5, 2}, Case{6, 6, 5}, Case{8, 8, 13}, Case{10, 10, 23},
                        Case{5, 10, 8}, Case{20, 20, 127}}) {
    std::vector<double> a;
    std::vector<double> b;
    samplesWithU(c.m, c.n, c.critical, a, b);
    const RankTest atCritical = mannWhitney(a, b);
    EXPECT_TRUE(atCritical.exact);
    EXPECT_DOUBLE_EQ(static_cast<double>(c.critical), atCritical.u) << c.m << "x" << c.n;
    EXPECT_LE(atCritical.pValue, 0.05) << c.m << "x" << c.n;
    samplesWithU(c.m, c.n, c.critical + 1, a, b);
    EXPECT_GT(mannWhitney(a, b).pValue, 0.05) << c.m << "x" << c.n;
    // Swapped, the test is the same: U becomes m n - U.
    EXPECT_DOUBLE_EQ(mannWhitney(a, b).pValue, mannWhitney(b, a).pValue);
  }
}

TEST(RankTest, SamplesThatDoNotOverlapAtAllGiveTwoOrderingsInAllOfThem) {
  const std::vector<double> low{1, 2, 3, 4, 5};
  const std::vector<double> high{6, 7, 8, 9, 10};
  // 2 of the (10 choose 5) = 252 orderings are as extreme as this one.
  EXPECT_NEAR(2.0 / 252, mannWhitney(low, high).pValue, 1e-12);
  EXPECT_NEAR(2.0 / 252, mannWhitney(high, low).pValue, 1e-12);
  EXPECT_DOUBLE_EQ(0, mannWhitney(low, high).u);
  EXPECT_DOUBLE_EQ(25, mannWhitney(high, low).u);
}

// With ties: the normal approximation, its variance corrected for the ties and its distance by one
// half, worked by hand (U counts a tie as half a pair).
TEST(RankTest, TiedSamplesUseTheCorrectedNormalApproximation) {
  struct Case {
    std::vector<double> a, b;
    double u, pValue;
  };
  const std::vector<Case> cases{
      // U = 18 of 100 pairs. Ties: four pairs and three fours, sum t^3 - t = 4 x 6 + 3 x 60 =
      // 204; variance 100/12 x (21 - 204/380) = 170.526; z = (|18 - 50| - 0.5) / 13.0586 =
      // 2.41221; p = erfc(z / sqrt 2).
      {{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {3, 3, 4, 4, 5, 5, 6, 6, 7, 7}, 18, 0.0158562097},
      // U = 12.5 of 42. Ties: three fours, sum 180; variance 42/12 x (14 - 180/156) = 44.9615;
      // z = (|12.5 - 21| - 0.5) / 6.70534 = 1.19308.
      {{2, 2, 2, 3, 3, 5}, {2, 3, 3, 4, 4, 4, 4}, 12.5, 0.2328382157},
  };
  for (const Case& c : cases) {
    const RankTest test = mannWhitney(c.a, c.b);
    EXPECT_FALSE(test.exact);
    EXPECT_DOUBLE_EQ(c.u, test.u);
    EXPECT_NEAR(c.pValue, test.pValue, 1e-8);
  }
}

TEST(RankTest, ValuesThatAllTieShowNoDifference) {
  const std::vector<double> same(6, 1.5);
  const RankTest test = mannWhitney(same, same);
  EXPECT_DOUBLE_EQ(1, test.pValue);
  EXPECT_DOUBLE_EQ(18, test.u);
}

}  // namespace
}  // namespace primesearch::measure
