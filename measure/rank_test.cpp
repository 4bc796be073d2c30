#include "measure/rank_test.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace primesearch::measure {

namespace {

double exactPValue(double u, std::size_t m, std::size_t n) {
  const std::vector<std::int64_t> counts = orderingsByU(m, n);
  // The distribution is symmetric about m n / 2: the tail beyond the nearer end, twice.
  const auto lower = static_cast<std::size_t>(std::min(u, static_cast<double>(m * n) - u));
  double tail = 0;
  double total = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    total += static_cast<double>(counts[k]);
    if (k <= lower) {
      tail += static_cast<double>(counts[k]);
    }
  }
  return std::min(1.0, 2 * tail / total);
}

}  // namespace

// How many of the orderings of m values of one sample and n of the other give each U, 0 to m n:
// the coefficients of the Gaussian binomial [m + n choose m], built one factor
// (1 - q^(n+i)) / (1 - q^i) at a time. After each factor they are the counts for i and n values,
// at most (m + n choose m) < 2^63 for m, n <= 30.
std::vector<std::int64_t> orderingsByU(std::size_t m, std::size_t n) {
  std::vector<std::int64_t> counts(m * n + 1, 0);
  counts[0] = 1;
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t k = m * n; k >= n + i; --k) {
      counts[k] -= counts[k - (n + i)];
    }
    for (std::size_t k = i; k <= m * n; ++k) {
      counts[k] += counts[k - i];
    }
  }
  return counts;
}

RankTest mannWhitney(std::span<const double> a, std::span<const double> b) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  RankTest test;
  if (m == 0 || n == 0) {
    return test;
  }
  // Pool and sort, each value marked with its sample; equal values share their mean rank.
  std::vector<std::pair<double, bool>> pooled;  // value, from a
  pooled.reserve(m + n);
  for (const double value : a) {
    pooled.emplace_back(value, true);
  }
  for (const double value : b) {
    pooled.emplace_back(value, false);
  }
  std::sort(pooled.begin(), pooled.end());
  double rankSumOfA = 0;
  double tieTerm = 0;  // the sum over groups of equal values of t^3 - t
  for (std::size_t first = 0; first < pooled.size();) {
    std::size_t end = first;
    while (end < pooled.size() && pooled[end].first == pooled[first].first) {
      ++end;
    }
    const double meanRank = static_cast<double>(first + end + 1) / 2;  // ranks from 1
    for (std::size_t at = first; at < end; ++at) {
      if (pooled[at].second) {
        rankSumOfA += meanRank;
      }
    }
    const auto tied = static_cast<double>(end - first);
    tieTerm += tied * tied * tied - tied;
    first = end;
  }
  const auto sizeA = static_cast<double>(m);
  const auto sizeB = static_cast<double>(n);
  test.u = rankSumOfA - sizeA * (sizeA + 1) / 2;
  if (tieTerm == 0 && m <= kExactLimit && n <= kExactLimit) {
    test.exact = true;
    test.pValue = exactPValue(test.u, m, n);
    return test;
  }
  const double all = sizeA + sizeB;
  const double variance = sizeA * sizeB / 12 * ((all + 1) - tieTerm / (all * (all - 1)));
  if (!(variance > 0)) {
    return test;  // every value ties: no evidence of a difference
  }
  const double distance = std::max(0.0, std::abs(test.u - sizeA * sizeB / 2) - 0.5);
  test.pValue = std::min(1.0, std::erfc(distance / std::sqrt(variance) / std::sqrt(2.0)));
  return test;
}

}  // namespace primesearch::measure
