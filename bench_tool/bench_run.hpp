#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_tool/progress.hpp"
#include "machine/topology.hpp"
#include "measure/check_audit.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/verdict.hpp"
#include "report/command_line.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

inline constexpr std::string_view kProgram = "primesearch-bench";
// The run passed, but it is significantly slower than its --baseline.
inline constexpr int kStatusSlowerThanBaseline = 4;
using measure::kStatusFailedVerdict;

struct BenchOptions : measure::SearchOptions {
  std::int64_t taskLimit = kStandardSearch.taskLimit;
  ProgressMode progress = ProgressMode::kAuto;
  // A soak: searches repeat until this many seconds have passed (the run in progress finishes).
  std::optional<double> durationSeconds;
  bool verifyEach = false;   // every check's verdict against a sieve, as the check finishes
  bool stopOnError = false;  // end at the first wrong verdict
  // A scaling sweep: the counts of threads dividing, each run `repetitions` times; no search
  // output.
  std::vector<std::size_t> sweepThreads;
  std::string plotPath;  // the sweep's chart, or a soak's timeline, as SVG
  // How often the timeline samples; given, the report has the timeline however short.
  std::optional<double> sampleEverySeconds;
  measure::CheckpointOptions checkpoint;
  // One core's rate taken from elsewhere in place of measuring it.
  std::optional<measure::GivenOneCoreRate> oneCoreRate;
  // A report to compare the run with as soon as it ends, and the least change that counts.
  std::optional<nlohmann::json> baseline;
  std::string baselinePath;
  double thresholdPercent = 2;
  // Thread k of the search (the driver 0, then the workers) on the k-th usable processor of
  // this order; none: wherever the system puts them.
  measure::PinOrder pin = measure::PinOrder::kNone;
};

// Measures the machine with the search as `options` asks, on `path` (chosen for `pathReason`), and
// writes the report; returns the exit status.
int runBench(const BenchOptions& options, const CheckPath& path, std::string_view pathReason);

}  // namespace primesearch::bench
