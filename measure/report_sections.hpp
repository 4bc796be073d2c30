#pragma once

// Sections of the JSON report that primesearch-bench and primesearch-mpi write alike, so that
// `primesearch-bench compare` reads either program's report in one layout.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "measure/statistics.hpp"
#include "measure/tick_histogram.hpp"

namespace primesearch::measure {

// A latency's percentiles, in seconds.
struct Percentiles {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// The histogram's percentiles, its ticks counted at `ticksPerSecond`.
Percentiles percentilesOf(const TickHistogram& histogram, double ticksPerSecond);
// {p50, p90, p99, max}
nlohmann::json percentilesJson(const Percentiles& figures);

// What a run that resumed a saved state had done before it, in earlier runs; the run's own
// figures count only its part, but for the primes and the verdict, which are the whole list's.
struct ResumedFigures {
  std::int64_t from = 0;  // the candidate it went on from
  std::int64_t primes = 0;
  std::int64_t progressLines = 0;
  std::int64_t parts = 0;  // earlier runs
  double wallSeconds = 0;
  std::int64_t candidates = 0;
  std::int64_t divisions = 0;
};

// {median, min, max, mean, stddev}
nlohmann::json spreadJson(const Spread& figures);

// A run's "resumed": null when it started afresh.
nlohmann::json resumedJson(const std::optional<ResumedFigures>& resumed);

// The key of a figure's spread over runs: the figure's name with _spread, so that a name holds one
// kind of value throughout a report (wall_seconds is a number wherever it appears).
std::string spreadKey(const char* figure);

// The report's "summary": the spread over the runs of the figures that compare decides on.
nlohmann::json summaryJson(const Spread& wallSeconds, const Spread& divisionsPerSecond,
                           const Spread& efficiency, std::int64_t runsLeftOut);

}  // namespace primesearch::measure
