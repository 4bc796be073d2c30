#pragma once

#include <cstddef>
#include <cstdint>

#include "search/trial_division.hpp"

namespace primesearch::measure {

// One core's rate of the path's trial here and now, on candidates from the top of the range below
// `limit`, and the rate of the cycle clock (ticksNow()).
struct Calibration {
  double divisionsPerSecond = 0;
  double ticksPerSecond = 0;
};
Calibration measureOneCore(const CheckPath& path, std::int64_t limit);

// The one measure of how much of the machine a search used, in every report: divisions per
// second over (threads dividing x one core's rate). The threads dividing are the driver and its
// workers, at most the processors the search may use: threads beyond those share processors and
// add no divisions.
double efficiencyOf(double divisionsPerSecond, std::size_t threadsDividing,
                    double oneCoreDivisionsPerSecond) noexcept;

// The driver and `workers` workers, at most `processorsUsable`, and at least one.
std::size_t threadsDividing(std::size_t workers, std::size_t processorsUsable) noexcept;

}  // namespace primesearch::measure
