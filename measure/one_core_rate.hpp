#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "search/trial_division.hpp"

namespace primesearch::measure {

// One core's rate of the path's trial here and now (the best of several short windows, and their
// median), and the rate of the cycle clock (ticksNow()). The rate does not depend on `limit`.
// With a `processor` (not -1), measured there, the calling thread pinned to it meanwhile: the
// processor the search's driver will be pinned to, whose rate its figures are compared with.
// Otherwise each window runs on another of the processors the thread may use, spread over them,
// so that one slow processor of a shared host does not set the rate.
struct Calibration {
  double divisionsPerSecond = 0;
  double ticksPerSecond = 0;
  double medianDivisionsPerSecond = 0;  // 0 where the rate was given rather than measured
  int processor = -1;                   // where it was measured, when pinned there
};
Calibration measureOneCore(const CheckPath& path, std::int64_t limit, int processor = -1);

// One core's rate on each of the processor's own vector paths that it supports, widest first,
// when it supports more than one (AVX-512 and AVX2), and nothing otherwise: whether the widest
// vectors are the fastest depends on the processor (some run 512-bit vectors at half rate, or
// lower their clock for them), and only a measurement here tells. The run's own path, already
// measured at `measuredRate`, is not measured again.
struct PathRate {
  std::string path;
  double divisionsPerSecond = 0;
};
std::vector<PathRate> measureVectorPathRates(const CheckPath& measured, double measuredRate,
                                             std::int64_t limit, int processor = -1);

// The warning for a report when the widest of `rates` is not the fastest, or nothing.
std::optional<std::string> widestPathWarning(const std::vector<PathRate>& rates);

// The rate of the cycle clock alone, for a run that takes one core's rate from elsewhere.
double measureTickRate();

// One core's rate taken from elsewhere, so that runs made at different times are rated against
// the same yardstick: a number, or the rate an earlier report used.
struct GivenOneCoreRate {
  double divisionsPerSecond = 0;
  std::string source;  // "given", or "from FILE"
  std::string path;    // the path the report's rate was measured on; empty for a number
};

// --one-core-rate's value: a positive number of divisions per second, or the file of a report.
// Nothing, with the reason in `error`, when it is neither.
std::optional<GivenOneCoreRate> oneCoreRateFrom(const std::string& text, std::string& error);

// The rate a report already read used, its source "from `name`"; nothing when it holds none.
std::optional<GivenOneCoreRate> oneCoreRateOf(const nlohmann::json& report,
                                              const std::string& name);

// --one-core-rate, for both tools: a number or a report's file, read once as it is checked.
void addOneCoreRateOption(CLI::App& app, std::optional<GivenOneCoreRate>& target);

// The warning for a report in which a figure rated against one core's rate passes 100%
// (`highest`, a fraction): no thread divides faster than one core alone, so the rate was measured
// low (other work slowed the processor while it was measured, say), or given from a slower
// machine. Nothing when `highest` is at most 1.
std::optional<std::string> aboveOneCoreWarning(double highest, double oneCoreDivisionsPerSecond,
                                               const std::string& source);

// The one measure of how much of the machine a search used, in every report: divisions per
// second over (threads dividing x one core's rate). The threads dividing are the driver and its
// workers, at most the processors the search may use: threads beyond those share processors and
// add no divisions.
double efficiencyOf(double divisionsPerSecond, std::size_t threadsDividing,
                    double oneCoreDivisionsPerSecond) noexcept;

// The driver and `workers` workers, at most `processorsUsable`, and at least one.
std::size_t threadsDividing(std::size_t workers, std::size_t processorsUsable) noexcept;

}  // namespace primesearch::measure
