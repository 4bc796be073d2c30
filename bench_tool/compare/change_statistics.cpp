#include "bench_tool/compare/change_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "measure/rank_test.hpp"

namespace primesearch::bench {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// How many of the 2^n ways of signing the ranks 1..n give each W+, 0 to n (n + 1) / 2. At most
// 2^kExactSignedRankLimit, which a double holds exactly.
std::vector<double> signingsByWPlus(std::size_t n) {
  std::vector<double> counts(n * (n + 1) / 2 + 1, 0);
  counts[0] = 1;
  std::size_t reach = 0;
  for (std::size_t rank = 1; rank <= n; ++rank) {
    reach += rank;
    for (std::size_t sum = reach; sum >= rank; --sum) {
      counts[sum] += counts[sum - rank];
    }
  }
  return counts;
}

// The x at which the standard normal distribution reaches `probability`, by bisection: called a
// few times a comparison, so speed does not matter and the error is far below any shown digit.
double normalQuantile(double probability) {
  double low = -40;
  double high = 40;
  for (int step = 0; step < 200; ++step) {
    const double middle = (low + high) / 2;
    (0.5 * std::erfc(-middle / std::sqrt(2.0)) < probability ? low : high) = middle;
  }
  return (low + high) / 2;
}

// The largest c with P(statistic < c) at most `tail`, from the counts of each value 0, 1, ...
std::size_t lowerCut(const std::vector<double>& counts, double tail) {
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  double below = 0;  // P(statistic < c), as a count
  std::size_t c = 0;
  while (c < counts.size() && (below + counts[c]) / total <= tail) {
    below += counts[c];
    ++c;
  }
  return c;
}

std::size_t normalLowerCut(double mean, double variance, double tail) {
  const double cut = std::floor(mean + 0.5 + normalQuantile(tail) * std::sqrt(variance));
  return cut < 0 ? 0 : static_cast<std::size_t>(cut);
}

// The c-th smallest and c-th largest of `sorted` (c from 1); the whole line when c is 0.
Interval cutInterval(const std::vector<double>& sorted, std::size_t c) {
  if (c == 0 || sorted.empty() || 2 * c > sorted.size() + 1) {
    return {-kUnbounded, kUnbounded};
  }
  return {sorted[c - 1], sorted[sorted.size() - c]};
}

}  // namespace

SignedRankTest wilcoxonSignedRank(std::span<const double> differences) {
  std::vector<std::pair<double, bool>> signedSizes;  // |difference|, positive
  for (const double difference : differences) {
    if (difference != 0) {
      signedSizes.emplace_back(std::abs(difference), difference > 0);
    }
  }
  std::sort(signedSizes.begin(), signedSizes.end());
  SignedRankTest test;
  const std::size_t n = signedSizes.size();
  test.used = n;
  if (n == 0) {
    return test;
  }
  double tieTerm = 0;  // the sum over groups of equal sizes of t^3 - t
  for (std::size_t first = 0; first < n;) {
    std::size_t end = first;
    while (end < n && signedSizes[end].first == signedSizes[first].first) {
      ++end;
    }
    const double meanRank = static_cast<double>(first + end + 1) / 2;
    for (std::size_t at = first; at < end; ++at) {
      test.wPlus += signedSizes[at].second ? meanRank : 0;
    }
    const auto tied = static_cast<double>(end - first);
    tieTerm += tied * tied * tied - tied;
    first = end;
  }
  const auto count = static_cast<double>(n);
  const double all = count * (count + 1) / 2;
  if (tieTerm == 0 && n <= kExactSignedRankLimit) {
    const std::vector<double> counts = signingsByWPlus(n);
    // The distribution is symmetric about all / 2: the tail beyond the nearer end, twice.
    const auto nearer = static_cast<std::size_t>(std::min(test.wPlus, all - test.wPlus));
    const double tail = std::accumulate(
        counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(nearer) + 1, 0.0);
    test.pValue = std::min(1.0, 2 * tail / std::ldexp(1.0, static_cast<int>(n)));
    test.exact = true;
    return test;
  }
  const double variance = count * (count + 1) * (2 * count + 1) / 24 - tieTerm / 48;
  if (!(variance > 0)) {
    return test;
  }
  const double distance = std::max(0.0, std::abs(test.wPlus - all / 2) - 0.5);
  test.pValue = std::min(1.0, std::erfc(distance / std::sqrt(variance) / std::sqrt(2.0)));
  return test;
}

Interval pairedShiftInterval(std::span<const double> differences, double confidence) {
  const std::size_t n = differences.size();
  std::vector<double> walsh;
  walsh.reserve(n * (n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      walsh.push_back((differences[i] + differences[j]) / 2);
    }
  }
  std::sort(walsh.begin(), walsh.end());
  const double tail = (1 - confidence) / 2;
  const auto count = static_cast<double>(n);
  const std::size_t c = n <= kExactSignedRankLimit
                            ? lowerCut(signingsByWPlus(n), tail)
                            : normalLowerCut(count * (count + 1) / 4,
                                             count * (count + 1) * (2 * count + 1) / 24, tail);
  return cutInterval(walsh, c);
}

Interval shiftInterval(std::span<const double> before, std::span<const double> after,
                       double confidence) {
  const std::size_t m = before.size();
  const std::size_t n = after.size();
  std::vector<double> shifts;
  shifts.reserve(m * n);
  for (const double old : before) {
    for (const double fresh : after) {
      shifts.push_back(fresh - old);
    }
  }
  std::sort(shifts.begin(), shifts.end());
  const double tail = (1 - confidence) / 2;
  std::size_t c = 0;
  if (m <= measure::kExactLimit && n <= measure::kExactLimit) {
    const std::vector<std::int64_t> orderings = measure::orderingsByU(m, n);
    c = lowerCut(std::vector<double>(orderings.begin(), orderings.end()), tail);
  } else {
    const auto sizeM = static_cast<double>(m);
    const auto sizeN = static_cast<double>(n);
    c = normalLowerCut(sizeM * sizeN / 2, sizeM * sizeN * (sizeM + sizeN + 1) / 12, tail);
  }
  return cutInterval(shifts, c);
}

std::vector<double> holmAdjusted(std::span<const double> pValues) {
  std::vector<std::size_t> order(pValues.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&pValues](std::size_t a, std::size_t b) { return pValues[a] < pValues[b]; });
  std::vector<double> adjusted(pValues.size());
  double highest = 0;  // the adjusted values never fall as the p-values rise
  for (std::size_t step = 0; step < order.size(); ++step) {
    const auto remaining = static_cast<double>(order.size() - step);
    highest = std::max(highest, std::min(1.0, remaining * pValues[order[step]]));
    adjusted[order[step]] = highest;
  }
  return adjusted;
}

}  // namespace primesearch::bench
