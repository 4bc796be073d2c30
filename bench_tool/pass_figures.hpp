#pragma once

#include <optional>

#include "bench_tool/reports/report.hpp"
#include "bench_tool/search_pass.hpp"
#include "concurrency/cpu_quota.hpp"
#include "measure/search_recorder.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

// What was read around one search, beside what its recorder counted.
struct SearchMeasurements {
  SearchTotals totals{};
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::optional<Throttling> throttling;  // what the CPU quota took during it
  bool endedBySoakTime = false;
};

// A search's figures, for the report, from what was counted and read of it.
RunFigures figuresOf(const PassSetup& setup, const TrialDivision& trial,
                     const measure::SearchRecorder& recorder, const SearchMeasurements& measured);

}  // namespace primesearch::bench
