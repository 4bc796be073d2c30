/*
 * Records values in a histogram and checks its percentiles against those of the same values
 * sorted, once over a wide random spread and once over a handful of small ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "measure/search_recorder.hpp"

namespace primesearch::measure {
namespace {

// The histogram against the exact percentiles of the same values, sorted.
TEST(TickHistogramTest, PercentilesAreWithinASixteenthOfTheExactOnes) {
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> spread(8.0, 2.0);  // ticks from a few to millions
  std::vector<std::uint64_t> values;
  TickHistogram histogram;
  for (int index = 0; index < 100'000; ++index) {
    const auto value = static_cast<std::uint64_t>(spread(random));
    values.push_back(value);
    histogram.record(value);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.size(), histogram.count());
  EXPECT_EQ(values.back(), histogram.max());
  for (const double fraction : {0.5, 0.9, 0.99, 0.999}) {
    // Ranks count from one and indexes from zero: 0.5 of 100,000 values gives index 49,999, the
    // 50,000th smallest.
    const auto exact = static_cast<double>(
        values[static_cast<std::size_t>(fraction * static_cast<double>(values.size())) - 1]);
    const auto reported = static_cast<double>(histogram.percentile(fraction));
    EXPECT_GE(reported, exact) << fraction;  // a bucket's upper edge
    EXPECT_LE(reported, exact * (1 + 1.0 / 16) + 1) << fraction;
  }
}

TEST(TickHistogramTest, SmallValuesAreExactAndAnEmptyHistogramSaysZero) {
  TickHistogram histogram;
  EXPECT_EQ(0U, histogram.percentile(0.5));
  for (const std::uint64_t value : {0U, 1U, 2U, 3U, 3U, 3U, 15U}) {
    histogram.record(value);
  }
  // Sorted, the seven values are 0, 1, 2, 3, 3, 3, 15. Half of seven is 3.5, so the rank has to
  // round up to the fourth value, 3; rounded down it would give 2.
  EXPECT_EQ(3U, histogram.percentile(0.5));
  EXPECT_EQ(15U, histogram.percentile(1.0));
  EXPECT_EQ(15U, histogram.max());
}

}  // namespace
}  // namespace primesearch::measure
