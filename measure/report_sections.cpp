/*
 * Turns measured figures into the JSON objects of a report. Tick counts become seconds in
 * percentilesOf before percentilesJson writes them, and summaryJson nests spreadJson's objects
 * under keys built by spreadKey.
 */
#include "measure/report_sections.hpp"

#include "report/report_keys.hpp"

namespace primesearch::measure {

namespace keys = report_keys;
using nlohmann::json;

Percentiles percentilesOf(const TickHistogram& histogram, double ticksPerSecond) {
  // Ticks over ticks per second: 3000 ticks at 3e9 per second give 1e-6 s. The rate must not be
  // zero.
  auto seconds = [ticksPerSecond](std::uint64_t ticks) {
    return static_cast<double>(ticks) / ticksPerSecond;
  };
  return {.p50 = seconds(histogram.percentile(0.50)),
          .p90 = seconds(histogram.percentile(0.90)),
          .p99 = seconds(histogram.percentile(0.99)),
          .max = seconds(histogram.max())};
}

json percentilesJson(const Percentiles& figures) {
  // nlohmann::json makes an object of a braced list when each element is a pair led by a string;
  // otherwise it makes an array.
  return {{"p50", figures.p50}, {"p90", figures.p90}, {"p99", figures.p99}, {"max", figures.max}};
}

json spreadJson(const Spread& figures) {
  return {{"median", figures.median},
          {"min", figures.min},
          {"max", figures.max},
          {"mean", figures.mean},
          {"stddev", figures.stddev}};
}

json resumedJson(const std::optional<ResumedFigures>& resumed) {
  if (!resumed) {
    // Converts to JSON null, not an empty object.
    return nullptr;
  }
  return {{"from", resumed->from},
          {"primes", resumed->primes},
          {"progress_lines", resumed->progressLines},
          {"earlier_runs", resumed->parts},
          {keys::kWallSeconds, resumed->wallSeconds},
          {"candidates", resumed->candidates},
          {keys::kDivisions, resumed->divisions}};
}

std::string spreadKey(const char* figure) { return std::string(figure) + "_spread"; }

json summaryJson(const Spread& wallSeconds, const Spread& divisionsPerSecond,
                 const Spread& efficiency, std::int64_t runsLeftOut) {
  // The count of runs left out is a plain number, so its key takes no suffix.
  return {{spreadKey(keys::kWallSeconds), spreadJson(wallSeconds)},
          {spreadKey(keys::kDivisionsPerSecond), spreadJson(divisionsPerSecond)},
          {spreadKey(keys::kEfficiencyFraction), spreadJson(efficiency)},
          {"runs_left_out", runsLeftOut}};
}

}  // namespace primesearch::measure
