#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.hpp"
#include "machine/timeline.hpp"
#include "measure/check_audit.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/report_sections.hpp"
#include "measure/statistics.hpp"
#include "measure/verifier.hpp"
#include "report/run_identity.hpp"

namespace primesearch::bench {

// One record of a measurement, from which every form of the report is written, so that they
// cannot disagree.

using measure::Percentiles;
using measure::Spread;
using measure::spreadOf;

struct ThreadFigures {
  std::int64_t checks = 0;
  std::int64_t divisions = 0;
  double busySeconds = 0;
  double efficiency = 0;     // its divisions per second of the run / one core's rate
  int pinnedProcessor = -1;  // with --pin, where it ran throughout; -1: wherever it was put
};

using measure::ResumedFigures;

struct RunFigures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::int64_t candidates = 0;
  std::int64_t primes = 0;
  std::int64_t divisions = 0;
  double divisionsPerSecond = 0;
  double efficiency = 0;  // measure::efficiencyOf: over (threads dividing x one core's rate)
  // What the control group's CPU quota took from the run: the counts of its cpu.stat after the run
  // less those before. Nothing without a quota.
  std::optional<Throttling> throttling;
  std::vector<ThreadFigures> threads;  // the driver's first, then each worker's
  Percentiles checkSeconds;            // from a check's start to its send
  Percentiles channelWaitSeconds;      // from a check's send until its send completes
  std::int64_t drains = 0;             // of the channel by the driver, each one or more polls
  double longestPollGapSeconds = 0;
  std::int64_t pollGapsOver50us = 0;
  double verifySeconds = 0;  // the sieve's check of the list, after the search
  bool interrupted = false;  // stopped short of the limit, by a signal or the soak's end
  // A run cut short after a whole one: its list is checked, but a part of a search is not a
  // repetition of it, so it counts in no summary.
  bool leftOutOfSummary = false;
  bool endedBySoakTime = false;  // of those, stopped because the soak's time was up
  std::int64_t reached = 0;      // the candidate the driver stopped at
  measure::Verdict verdict;
  std::optional<ResumedFigures> resumed;
};

// A soak's passes, and what the audits of their verdicts found (with --verify each).
struct SoakFigures : measure::AuditTally {
  bool verifiedEachCheck = false;
  double durationSeconds = 0;  // asked for; 0 when the runs were counted instead
  std::int64_t passes = 0;
  // Resumed from a saved state, which keeps each processor's checks but not its work: the
  // divisions and busy time by processor are this run's alone.
  bool workOfThisRunOnly = false;
};

// What one processor did in a soak, with its share of the soak's divisions.
struct ProcessorWork {
  int processor = 0;
  measure::ProcessorChecks counts;
  double share = 0;  // of the divisions made on every processor listed, from 0 to 1
  // Its share under kBarelyExercised of an even one: its verdicts say little of it.
  bool barelyExercised = false;

  static constexpr double kBarelyExercised = 0.25;
};

// The soak's processors in ascending order, with their shares.
std::vector<ProcessorWork> processorWork(const SoakFigures& soak);

// One point of a scaling sweep: the search with `threads` threads dividing (the driver and
// threads - 1 workers), `repetitions` times.
struct SweepPoint {
  std::size_t threads = 0;
  Spread wallSeconds;
  double divisionsPerSecond = 0;  // the median run's
  double speedup = 0;             // over one thread: its wall time over this one's (medians)
  double efficiency = 0;          // measure::efficiencyOf, as a run's
};

struct BenchReport {
  measure::RunIdentity identity;
  measure::MachineContext context;
  std::string path;
  std::string pathReason;
  std::int64_t limit = 0;
  std::int64_t taskLimit = 0;
  measure::PinOrder pin = measure::PinOrder::kNone;
  std::int64_t progressInterval = 0;
  std::size_t workers = 0;
  std::int64_t repetitions = 0;
  double oneCoreDivisionsPerSecond = 0;
  std::string oneCoreSource = "measured";  // or where it was taken from
  // Measured: the median of the windows whose best is the rate, which says how steady the
  // processor was; 0 for a rate given.
  double oneCoreMedianDivisionsPerSecond = 0;
  // Where it was measured: the processor the driver is pinned to, or -1 where it was not pinned.
  int oneCoreProcessor = -1;
  // One core's rate on each of the processor's vector paths, when it has more than one and the
  // rate was measured here.
  std::vector<measure::PathRate> oneCoreByPath;
  // The first kRunsListed runs in full; the others count only in runCount, failedRuns and the
  // spreads, so that a long soak or a million repetitions take bounded memory.
  static constexpr std::size_t kRunsListed = 1000;
  std::vector<RunFigures> runs;
  std::int64_t runCount = 0;
  std::int64_t failedRuns = 0;   // whose list failed the sieve's check
  std::int64_t runsLeftOut = 0;  // of the summary: RunFigures::leftOutOfSummary
  double wallSecondsOfEveryRun = 0;
  measure::RunningSpread wallSeconds;
  measure::RunningSpread divisionsPerSecond;
  measure::RunningSpread efficiency;
  std::optional<SoakFigures> soak;
  std::vector<SweepPoint> sweep;
  std::optional<measure::Timeline> timeline;
  int interruptedBy = 0;  // the signal, or 0
  // "standard output: <the cause>" for each stream whose writes failed: what it carried is lost.
  std::vector<std::string> writeErrors;

  void addRun(RunFigures run);
  // Every run's list right, the soak's verdicts too, and no output lost.
  bool passed() const;
};

// The spread of one figure over the report's runs: over every run for the wall time, the rate and
// the efficiency, over those listed for any other.
Spread spreadOfRuns(const BenchReport& report, double RunFigures::*figure);

// The counts of `threads` past the processors a run may use, "12, 16"; empty when none is.
std::string countsPastProcessors(const std::vector<std::size_t>& threads, std::size_t processors);

// Each form of the report is written by a file of its own, from this one record.

// human_report.cpp: aligned sections, units in every label, one verdict line at the end.
void writeHumanReport(std::FILE* to, const BenchReport& report);
// The same in two parts: the head (the program, the machine and the search's settings), written as
// the search starts so that a run killed outright still leaves what it measured and where, then
// the rest once the runs are done, opening with the machine's warnings that came after the head,
// which showed the first `warningsInHead`.
void writeHumanReportHead(std::FILE* to, const BenchReport& report);
void writeHumanReportRest(std::FILE* to, const BenchReport& report, std::size_t warningsInHead);
// stats_report.cpp: name: value lines, each named as the JSON names the same figure (the first
// run's under its own key, a figure of a section under the section's name and the key joined by _,
// as one_core_divisions_per_second and wall_seconds_spread_median).
void writeStatsLines(std::FILE* to, const BenchReport& report);
// json_report.cpp: the whole record as one JSON document.
nlohmann::json toJson(const BenchReport& report);
// sweep_chart.cpp: the sweep as an SVG chart: speedup against threads, the ideal line, min-max
// bars, axis labels and a title naming the processor, the limit and the path.
std::string sweepChart(const BenchReport& report);
// timeline_chart.cpp: a timeline as an SVG chart: each interval's divisions per second and the
// processors' mean frequency against time.
std::string timelineChart(const BenchReport& report);

}  // namespace primesearch::bench
