#include "measure/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace primesearch::measure {

Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) {
    return spread;
  }
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  spread.min = values.front();
  spread.max = values.back();
  spread.median =
      count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
  spread.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(count);
  double squares = 0;
  for (const double value : values) {
    squares += (value - spread.mean) * (value - spread.mean);
  }
  spread.stddev = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0;
  return spread;
}

}  // namespace primesearch::measure
