#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace primesearch::measure {

// The spread of a set of figures: the median, the extremes, the mean and the sample standard
// deviation (0 for fewer than two values). Figures that could not be computed (NaN, infinite) are
// left out; with none left, every field is NaN, which each form of a report shows as absent.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double stddev = 0;
};
inline constexpr Spread kNoSpread{.median = std::numeric_limits<double>::quiet_NaN(),
                                  .min = std::numeric_limits<double>::quiet_NaN(),
                                  .max = std::numeric_limits<double>::quiet_NaN(),
                                  .mean = std::numeric_limits<double>::quiet_NaN(),
                                  .stddev = std::numeric_limits<double>::quiet_NaN()};
Spread spreadOf(std::vector<double> values);

// The spread of figures that arrive one at a time, in bounded memory: the extremes, the mean and
// the standard deviation exact (Welford's update), the median exact for up to kExactValues figures
// and past them read from bins a factor of 2^(1/1024) wide, so within 0.07%. Figures that could not
// be computed are left out, as spreadOf leaves them.
class RunningSpread {
 public:
  static constexpr std::size_t kExactValues = std::size_t{1} << 20;

  void add(double value);
  Spread spread() const;
  std::int64_t count() const noexcept { return count_; }
  bool medianExact() const noexcept { return bins_.empty(); }

 private:
  // Bins of figures from 2^-kLowestOctave up, each side of 0; smaller ones share the bin of 0.
  static constexpr int kBinsPerOctave = 1024;
  static constexpr int kLowestOctave = 64;
  static constexpr int kZeroBin = 0;
  static int binOf(double value) noexcept;
  void addToBins(double value);

  std::int64_t count_ = 0;
  double min_ = 0;
  double max_ = 0;
  double mean_ = 0;
  double squares_ = 0;  // the sum of squared differences from the mean
  std::vector<double> values_;
  std::map<int, std::int64_t> bins_;  // by binOf: the count of figures in each
};

}  // namespace primesearch::measure
