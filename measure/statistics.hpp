#pragma once

#include <vector>

namespace primesearch::measure {

// The spread of a set of figures: the median, the extremes, the mean and the sample standard
// deviation (0 for fewer than two values); all 0 for none.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double stddev = 0;
};
Spread spreadOf(std::vector<double> values);

}  // namespace primesearch::measure
