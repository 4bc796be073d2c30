/*
 * Summarises figures in two ways: spreadOf sorts a whole set and reads the median off the middle,
 * while RunningSpread folds figures in one at a time. Both leave out non-finite figures. Between
 * calls RunningSpread holds its figures either in values_ or in bins_, and a non-empty bins_ is
 * the sign that it has switched; until then spread() hands values_ to spreadOf for the median.
 */
#include "measure/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace primesearch::measure {

Spread spreadOf(std::vector<double> values) {
  // This must come before the sort: a NaN has no place in the order that std::sort requires.
  std::erase_if(values, [](double value) { return !std::isfinite(value); });
  if (values.empty()) {
    return kNoSpread;
  }
  Spread spread;
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  spread.min = values.front();
  spread.max = values.back();
  // Neither the middle pair's midpoint nor the mean may overflow for values near the largest
  // double, which a report from elsewhere can hold.
  spread.median =
      count % 2 == 1 ? values[count / 2] : std::midpoint(values[count / 2 - 1], values[count / 2]);
  double mean = 0;
  for (std::size_t index = 0; index < count; ++index) {
    mean += (values[index] - mean) / static_cast<double>(index + 1);
  }
  spread.mean = mean;
  double squares = 0;
  for (const double value : values) {
    squares += (value - spread.mean) * (value - spread.mean);
  }
  spread.stddev = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0;
  return spread;
}

void RunningSpread::add(double value) {
  if (!std::isfinite(value)) {
    return;
  }
  ++count_;
  min_ = count_ == 1 ? value : std::min(min_, value);
  max_ = count_ == 1 ? value : std::max(max_, value);
  const double before = mean_;
  mean_ += (value - before) / static_cast<double>(count_);
  // One factor uses the mean before the update and the other the mean after it. For 2 and then 4
  // the mean goes from 2 to 3, and (4 - 2) * (4 - 3) adds 2, the same as 1 + 1 around the final
  // mean.
  squares_ += (value - before) * (value - mean_);
  if (!bins_.empty()) {
    addToBins(value);
    return;
  }
  values_.push_back(value);
  // The switch happens once. The figure just added is among those moved, and later calls return
  // above.
  if (values_.size() > kExactValues) {
    for (const double kept : values_) {
      addToBins(kept);
    }
    values_ = {};
  }
}

Spread RunningSpread::spread() const {
  if (count_ == 0) {
    return kNoSpread;
  }
  Spread spread{.median = 0,
                .min = min_,
                .max = max_,
                .mean = mean_,
                .stddev = count_ > 1 ? std::sqrt(squares_ / static_cast<double>(count_ - 1)) : 0};
  if (bins_.empty()) {
    spread.median = spreadOf(values_).median;
    return spread;
  }
  // The bin that holds the middle figure, at its centre, within the figures seen.
  std::int64_t below = 0;
  for (const auto& [bin, figures] : bins_) {
    below += figures;
    // An even count stops at the lower of the two middle figures: of 4 figures, the second is
    // enough.
    if (2 * below >= count_) {
      const double centre =
          bin == kZeroBin  ? 0
          : bin > kZeroBin ? std::exp2((bin - kZeroBin - 0.5) / kBinsPerOctave - kLowestOctave)
                           : -std::exp2((kZeroBin - bin - 0.5) / kBinsPerOctave - kLowestOctave);
      // A bin's centre can lie outside the figures: if all are 1, the centre is about 1.0003 and
      // the clamp brings it back to 1.
      spread.median = std::clamp(centre, min_, max_);
      break;
    }
  }
  return spread;
}

int RunningSpread::binOf(double value) noexcept {
  const double magnitude = std::fabs(value);
  if (magnitude < std::exp2(-kLowestOctave)) {
    return kZeroBin;
  }
  // Steps start at 1 to stay clear of kZeroBin, and negative values mirror them, so the map's key
  // order is also the order of the figures, which the walk in spread() relies on.
  const int step =
      1 + static_cast<int>(std::floor((std::log2(magnitude) + kLowestOctave) * kBinsPerOctave));
  return value > 0 ? kZeroBin + step : kZeroBin - step;
}

void RunningSpread::addToBins(double value) { ++bins_[binOf(value)]; }

}  // namespace primesearch::measure
