/*
 * Checks the summary of a list of figures (median, least, greatest, mean, standard deviation)
 * against values worked out by hand. Figures go into a RunningSpread one at a time through add,
 * and spread is read once they are in; spreadOf takes the whole list at once and is held to the
 * same answers for huge and for absent figures. medianExact tells which way the median was
 * obtained.
 */
#include "measure/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace primesearch::measure {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(StatisticsTest, ARunningSpreadIsExactOverFewFigures) {
  // The deviation divides by one less than the count, yet a single figure gives 0. NaN and
  // infinity are left out: the last case keeps 2, 9 and 4, so the mean is 15 / 3 = 5 and the
  // deviation sqrt((9 + 16 + 1) / 2) = 3.6056.
  const struct {
    std::vector<double> figures;
    Spread expected;
  } cases[] = {
      {{4}, {.median = 4, .min = 4, .max = 4, .mean = 4, .stddev = 0}},
      {{3, 1, 4, 2},
       {.median = 2.5, .min = 1, .max = 4, .mean = 2.5, .stddev = 1.2909944487358056}},
      {{2, kNan, 9, 4, INFINITY},
       {.median = 4, .min = 2, .max = 9, .mean = 5, .stddev = 3.605551275463989}},
  };
  for (const auto& [figures, expected] : cases) {
    RunningSpread running;
    for (const double figure : figures) {
      running.add(figure);
    }
    const Spread spread = running.spread();
    EXPECT_TRUE(running.medianExact());
    EXPECT_DOUBLE_EQ(expected.median, spread.median) << figures.size();
    EXPECT_DOUBLE_EQ(expected.min, spread.min);
    EXPECT_DOUBLE_EQ(expected.max, spread.max);
    EXPECT_DOUBLE_EQ(expected.mean, spread.mean);
    EXPECT_NEAR(expected.stddev, spread.stddev, 1e-12);
  }
}

// A report read from elsewhere may hold figures near the largest double.
TEST(StatisticsTest, TheMedianAndMeanOfHugeFiguresStayFinite) {
  // Adding before halving would overflow: 1.0e308 + 1.6e308 is past the largest double, about
  // 1.8e308.
  for (const std::vector<double>& figures :
       {std::vector<double>{1.0e308, 1.6e308},
        std::vector<double>{1.6e308, 1.0e308, 1.6e308, 1.0e308}}) {
    RunningSpread running;
    for (const double figure : figures) {
      running.add(figure);
    }
    for (const Spread& spread : {spreadOf(figures), running.spread()}) {
      EXPECT_DOUBLE_EQ(1.3e308, spread.median) << figures.size();
      EXPECT_DOUBLE_EQ(1.3e308, spread.mean) << figures.size();
    }
  }
}

TEST(StatisticsTest, NoFigureGivesNoSpread) {
  RunningSpread running;
  running.add(kNan);
  for (const Spread& spread : {running.spread(), spreadOf({}), spreadOf({kNan})}) {
    EXPECT_TRUE(std::isnan(spread.median));
    EXPECT_TRUE(std::isnan(spread.mean));
    EXPECT_TRUE(std::isnan(spread.stddev));
  }
}

// Past the figures it keeps, the median comes from fine bins; the rest stays exact.
TEST(StatisticsTest, ARunningSpreadOverMoreFiguresThanItKeepsStaysCloseAndBounded) {
  const auto count = static_cast<std::int64_t>(RunningSpread::kExactValues) + 1'001;
  RunningSpread running;
  // 1, 2, ..., count in a scrambled order: the median is (count + 1) / 2.
  for (std::int64_t step = 0; step < count; ++step) {
    // 7919 is prime, so each value comes exactly once unless count is a multiple of it.
    running.add(static_cast<double>((step * 7'919) % count + 1));
  }
  const Spread spread = running.spread();
  EXPECT_FALSE(running.medianExact());
  const double median = static_cast<double>(count + 1) / 2;
  // The tolerance is relative: a median of 10000 may be off by 7.
  EXPECT_NEAR(median, spread.median, median * 7e-4);
  EXPECT_EQ(1, spread.min);
  EXPECT_EQ(static_cast<double>(count), spread.max);
  EXPECT_NEAR(median, spread.mean, 1e-6);
  const double n = static_cast<double>(count);
  // The sample variance of 1 to n is n(n + 1) / 12; for 1, 2, 3 it is 1.
  EXPECT_NEAR(std::sqrt(n * (n + 1) / 12), spread.stddev, 1e-3);
}

}  // namespace
}  // namespace primesearch::measure
