#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace primesearch::bench {

// Two reports of the same work, figure by figure: the medians over their runs, the change, and a
// Mann-Whitney U test of whether the change is real.

inline constexpr std::size_t kFewestRunsToTest = 5;
inline constexpr double kSignificance = 0.05;
// The spread of the work over the workers, a key of its own: (most - fewest) / mean of their
// divisions. The driver's thread mostly hands out and takes results, so it is left out.
inline constexpr char kWorkerSpreadKey[] = "threads.divisions_spread_fraction";

enum class Judgement {
  kNoTest,  // fewer than kFewestRunsToTest runs on a side
  kSame,    // p at or above kSignificance, or a change within the threshold
  kBetter,
  kWorse,
};

struct FigureRow {
  std::string key;    // where it is in a run's JSON: "wall_seconds", "check_seconds.p99"
  std::string label;  // for a reader: "wall time (s)"
  bool higherIsBetter = false;
  // Whether a significant worsening fails the comparison: the throughput figures do; latency and
  // spread rows tell what moved beside them.
  bool decides = false;
  double scale = 1;  // shown as value x scale: a fraction as a percent
  std::vector<double> oldValues;
  std::vector<double> newValues;
  double oldMedian = 0;
  double newMedian = 0;
  std::optional<double> changePercent;  // empty when the old median is 0
  std::optional<double> pValue;         // empty without a test
  bool exact = false;                   // the p-value's distribution
  Judgement judgement = Judgement::kNoTest;
};

struct Comparison {
  std::string oldName;
  std::string newName;
  double thresholdPercent = 2;
  std::optional<std::string> refusal;  // why the runs cannot be compared
  // What differs between the two besides the figures: the path, the workers, the build...
  struct Difference {
    std::string what;
    std::string oldValue;
    std::string newValue;
  };
  std::vector<Difference> differences;
  std::vector<std::string> notes;  // figures left out, and why
  std::vector<FigureRow> rows;

  // A figure that decides got significantly worse beyond the threshold.
  bool regressed() const;
  // Every row with a test; false when no figure could be tested.
  bool tested() const;
};

Comparison compareReports(const nlohmann::json& oldReport, const nlohmann::json& newReport,
                          double thresholdPercent, bool force);

// Why a run to `limit` (a sweep when `sweep`) cannot be compared with `baseline`; empty when it
// can.
std::string baselineProblem(const nlohmann::json& baseline, std::int64_t limit, bool sweep);

}  // namespace primesearch::bench
