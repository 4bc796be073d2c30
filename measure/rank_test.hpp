#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace primesearch::measure {

// The Mann-Whitney U test, two-sided: whether one sample's values tend to be larger than the
// other's, with no assumption on how they are distributed (run times on a shared machine are
// skewed, with a long tail of slow runs, so a t-test would be misled).
struct RankTest {
  double u = 0;       // the pairs (a, b) with a > b, ties counting one half
  double pValue = 1;  // of a difference at least this large when both come from one distribution
  bool exact = false;
};

// With no ties and at most kExactLimit values in each sample, the p-value comes from the exact
// distribution of U over every ordering of the values. Otherwise it comes from the normal
// approximation with the tie correction of the variance and a continuity correction of one half.
inline constexpr std::size_t kExactLimit = 30;

// Both samples need at least one value; a sample of values that all tie gives p = 1.
RankTest mannWhitney(std::span<const double> a, std::span<const double> b);

// How many of the orderings of m values of one sample and n of the other give each U, 0 to m n,
// for m, n <= kExactLimit (the counts stay below 2^63).
std::vector<std::int64_t> orderingsByU(std::size_t m, std::size_t n);

}  // namespace primesearch::measure
