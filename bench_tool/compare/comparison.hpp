#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace primesearch::bench {

// Two sets of reports of the same work, figure by figure: the medians over their runs, the change
// with an interval, each side's spread, and a rank test of whether the change is real: runs taken
// in interleaved rounds as pairs (Wilcoxon signed-rank on each pair's difference), other runs as
// two samples (Mann-Whitney U).

inline constexpr std::size_t kFewestRunsToTest = 5;
// Below 6 pairs no signing of the ranks is rare enough: the smallest two-sided p of 5 is 2/32.
inline constexpr std::size_t kFewestPairsToTest = 6;
inline constexpr double kSignificance = 0.05;
inline constexpr double kIntervalConfidence = 0.95;
// The spread of the work over the workers, a key of its own: (most - fewest) / mean of their
// divisions. The driver's thread mostly hands out and takes results, so it is left out.
inline constexpr char kWorkerSpreadKey[] = "threads.divisions_spread_fraction";

// What interleaved runs carry so that a comparison of their two files can pair them: the
// reports' shared session and each run's round.
inline constexpr char kInterleavedKey[] = "interleaved";
inline constexpr char kSessionKey[] = "session";
inline constexpr char kRoundKey[] = "round";
// What each run of a side's merged report keeps of the report it came from.
inline constexpr char kLoadAtStartKey[] = "load_average_at_start";
inline constexpr char kOtherProgramsKey[] = "other_programs_processors";
inline constexpr char kRunWarningsKey[] = "warnings";

enum class Judgement {
  kNoTest,  // too few runs or pairs
  kSame,    // p at or above kSignificance, or a change within the threshold
  kBetter,
  kWorse,
};

struct FigureRow {
  std::string key;    // where it is in a run's JSON: "wall_seconds", "check_seconds.p99"
  std::string label;  // for a reader, with the unit of the values shown: "wall time (s)"
  std::string unit;   // that unit alone: "s", "us", "%", "divisions/s"
  bool higherIsBetter = false;
  // Whether a significant worsening fails the comparison: the throughput figures do; latency and
  // spread rows tell what moved beside them.
  bool decides = false;
  double scale = 1;  // shown as value x scale: a fraction as a percent, seconds as microseconds
  std::vector<double> oldValues;
  std::vector<double> newValues;
  std::vector<double> pairDifferences;  // new - old, round by round, when paired
  double oldMedian = 0;
  double newMedian = 0;
  // The coefficient of variation of each side (stddev / mean), NaN with fewer than two values.
  double oldVariation = 0;
  double newVariation = 0;
  std::optional<double> changePercent;  // empty when the old median is 0
  // The interval of the change at kIntervalConfidence, in percent of the old median; infinite
  // ends where the runs are too few to bound it.
  std::optional<double> changeLowPercent;
  std::optional<double> changeHighPercent;
  std::optional<double> pValue;      // the test's own; empty without a test
  std::optional<double> holmPValue;  // for the rows that do not decide: adjusted for their number
  bool exact = false;                // the p-value's distribution
  Judgement judgement = Judgement::kNoTest;

  // The p-value the judgement rests on.
  std::optional<double> judgedPValue() const { return holmPValue ? holmPValue : pValue; }
};

enum class Outcome { kNoRegression, kRegression, kCannotJudge };

struct Comparison {
  std::string oldName;
  std::string newName;
  double thresholdPercent = 2;
  bool paired = false;
  std::optional<std::string> refusal;  // why the reports cannot be compared at all
  // Why nothing can be concluded, though the figures are shown: too few runs, none complete,
  // another machine.
  std::vector<std::string> cannotJudge;
  // Old against new: what differs besides the figures (the path, the workers, the build...), and
  // what the machine was doing while each side ran.
  struct Difference {
    std::string what;
    std::string oldValue;
    std::string newValue;
  };
  std::vector<Difference> differences;
  std::vector<Difference> noise;
  std::vector<std::string> sideWarnings;  // the reports' own, "old: ..." and "new: ..."
  std::vector<std::string> warnings;      // this comparison's: changes it cannot resolve
  std::vector<std::string> notes;         // figures left out, and why
  std::vector<FigureRow> rows;

  // A figure that decides got significantly worse beyond the threshold.
  bool regressed() const;
  // Every row with a test; false when no figure could be tested.
  bool tested() const;
  Outcome outcome() const;
};

// Each side is one report or several of the same work on the same machine, their runs taken
// together. `force` compares other limits and other machines too.
Comparison compareReports(const std::vector<nlohmann::json>& oldReports,
                          const std::vector<nlohmann::json>& newReports, double thresholdPercent,
                          bool force);
Comparison compareReports(const nlohmann::json& oldReport, const nlohmann::json& newReport,
                          double thresholdPercent, bool force);

// Why a run to `limit` (a sweep when `sweep`) cannot be compared with `baseline`; empty when it
// can.
std::string baselineProblem(const nlohmann::json& baseline, std::int64_t limit, bool sweep);

// The processors other programs took while a report's runs went on, the mean over its timeline's
// samples; nothing without a timeline.
std::optional<double> otherProgramsOf(const nlohmann::json& report);

// Text from a report as it may be printed: control characters (a newline, an escape that moves a
// terminal's cursor) and the backslash written as escapes, so that no such text can forge a line
// of a comparison or act on the terminal.
std::string escapedText(std::string_view text);

}  // namespace primesearch::bench
