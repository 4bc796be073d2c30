#pragma once

// The statistics a comparison rests on beside the rank test of two samples: the signed-rank test
// of paired runs, the intervals of a change that go with each test, and the correction of many
// p-values tested together.

#include <cstddef>
#include <span>
#include <vector>

namespace primesearch::bench {

// The Wilcoxon signed-rank test, two-sided, of whether paired differences centre on 0. Zero
// differences carry no sign and are dropped. The p-value is exact (over all 2^n signs) without
// ties among the differences' sizes for at most kExactSignedRankLimit of them, else from the
// normal approximation with the tie correction of the variance and a continuity correction.
inline constexpr std::size_t kExactSignedRankLimit = 50;
struct SignedRankTest {
  double wPlus = 0;      // the sum of the ranks of the positive differences
  std::size_t used = 0;  // the differences that are not 0
  double pValue = 1;
  bool exact = false;
};
SignedRankTest wilcoxonSignedRank(std::span<const double> differences);

// An interval of the change, in the units of the values.
struct Interval {
  double low = 0;
  double high = 0;
};

// The distribution-free interval that goes with each rank test, at `confidence` (0.95): for pairs,
// of the median of their differences, from the sorted means of every two differences (each with
// itself too) and the signed-rank distribution; for two samples, of the shift from `before` to
// `after`, from the sorted differences of every value of one with every value of the other and the
// distribution of U. Both hold the Hodges-Lehmann estimate, the median of those same values.
// Exact distributions for small samples, the normal approximation past them; an interval the
// samples are too small to bound at that confidence is the whole range of those values.
Interval pairedShiftInterval(std::span<const double> differences, double confidence);
Interval shiftInterval(std::span<const double> before, std::span<const double> after,
                       double confidence);

// Holm's step-down correction: each p-value made good for being one of them all, so that the
// chance that any is below a level by chance alone is at most that level, whatever their
// dependence.
std::vector<double> holmAdjusted(std::span<const double> pValues);

}  // namespace primesearch::bench
