/*
 * Writes a benchmark report as plain "name: value" lines to an open stream. The detailed figures
 * come from the first run alone, while the run count, the wall-time spread and the verdict are
 * taken from the report as a whole. Optional parts, such as a resumed search, a soak or an
 * interrupting signal, add their lines only when the report carries them, so a reader has to look
 * lines up by name and not by position.
 */
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "bench_tool/reports/report.hpp"
#include "measure/verdict.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

void writeStatsLines(std::FILE* to, const BenchReport& report) {
  // Without a run there is no first run to read, and front() on an empty vector is undefined, so
  // this case is finished here. It still gives a run count, a verdict and the signal, under the
  // same names as a full report.
  if (report.runs.empty()) {
    fmt::print(to, "run_count: 0\nverdict: {}\n", verdictWord(false));
    if (report.interruptedBy != 0) {
      fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
    }
    return;
  }
  const RunFigures& first = report.runs.front();
  // These are the first run's own times. After a resume they leave out the time spent before it,
  // which is added only in the total_ lines further down.
  fmt::print(to, "path: {}\nworkers_beside_driver: {}\nwall_seconds: {:.3f}\ncpu_seconds: {:.3f}\n",
             report.path, report.workers, first.wallSeconds, first.cpuSeconds);
  fmt::print(to, "candidates: {}\nprimes: {}\ndivisions: {}\ndivisions_per_second: {:.4g}\n",
             first.candidates, first.primes, first.divisions, first.divisionsPerSecond);
  fmt::print(to, "drains: {}\nlongest_poll_gap_seconds: {:.6f}\npoll_gaps_over_50us: {}\n",
             first.drains, first.longestPollGapSeconds, first.pollGapsOver50us);
  fmt::print(to, "one_core_divisions_per_second: {:.4g}\n", report.oneCoreDivisionsPerSecond);
  // Zero stands for no median, and then the line is left out.
  if (report.oneCoreMedianDivisionsPerSecond > 0) {
    fmt::print(to, "one_core_median_window_divisions_per_second: {:.4g}\n",
               report.oneCoreMedianDivisionsPerSecond);
  }
  // Processor numbers start at 0, so the test is for a negative number and not for zero.
  if (report.oneCoreProcessor >= 0) {
    fmt::print(to, "one_core_processor: {}\n", report.oneCoreProcessor);
  }
  // The path's name becomes part of the line's name, so each path gets its own line.
  for (const measure::PathRate& rate : report.oneCoreByPath) {
    fmt::print(to, "one_core_by_path_{}: {:.4g}\n", rate.path, rate.divisionsPerSecond);
  }
  // A figure that cannot be computed is left out, never written as nan.
  if (std::isfinite(first.efficiency)) {
    fmt::print(to, "efficiency_fraction: {:.4f}\n", first.efficiency);
  }
  // Nine decimals of a second resolve one nanosecond; with the three used for wall time, a check
  // of 0.000002 s would read as 0.000.
  fmt::print(to, "check_seconds_p50: {:.9f}\ncheck_seconds_p90: {:.9f}\n", first.checkSeconds.p50,
             first.checkSeconds.p90);
  fmt::print(to, "check_seconds_p99: {:.9f}\ncheck_seconds_max: {:.9f}\n", first.checkSeconds.p99,
             first.checkSeconds.max);
  fmt::print(to, "channel_wait_seconds_p50: {:.9f}\nchannel_wait_seconds_p90: {:.9f}\n",
             first.channelWaitSeconds.p50, first.channelWaitSeconds.p90);
  fmt::print(to, "channel_wait_seconds_p99: {:.9f}\nchannel_wait_seconds_max: {:.9f}\n",
             first.channelWaitSeconds.p99, first.channelWaitSeconds.max);
  fmt::print(to, "verify_seconds: {:.6f}\n", first.verifySeconds);
  fmt::print(to, "run_count: {}\n", report.runCount);
  // The pointer to member tells spreadOfRuns which figure to compare across the runs.
  const Spread wall = spreadOfRuns(report, &RunFigures::wallSeconds);
  fmt::print(to,
             "wall_seconds_spread_median: {:.3f}\nwall_seconds_spread_min: {:.3f}\n"
             "wall_seconds_spread_max: {:.3f}\n",
             wall.median, wall.min, wall.max);
  if (first.resumed) {
    const ResumedFigures& before = *first.resumed;
    fmt::print(to, "resumed_from: {}\nresumed_primes: {}\nresumed_progress_lines: {}\n",
               before.from, before.primes, before.progressLines);
    // The totals join both parts of the search: 100 s before the resume and 20.5 s after it give
    // total_wall_seconds 120.500.
    fmt::print(to, "total_wall_seconds: {:.3f}\ntotal_candidates: {}\ntotal_divisions: {}\n",
               before.wallSeconds + first.wallSeconds, before.candidates + first.candidates,
               before.divisions + first.divisions);
  }
  if (report.soak) {
    const SoakFigures& soak = *report.soak;
    fmt::print(to, "soak_passes: {}\nsoak_checks: {}\nsoak_wrong_verdicts: {}\n", soak.passes,
               soak.checks, soak.wrongVerdicts);
    fmt::print(to, "soak_verified_each_check: {}\n", soak.verifiedEachCheck ? "yes" : "no");
    // Written only when there are such verdicts, so a missing line means none were counted.
    if (soak.wrongVerdictsUnplaced > 0) {
      fmt::print(to, "soak_wrong_verdicts_unplaced: {}\n", soak.wrongVerdictsUnplaced);
    }
    std::string barely;
    for (const ProcessorWork& row : processorWork(soak)) {
      // Argument 0, the processor, is used in four names: processor 3 gives
      // soak_by_processor_3_checks and three more lines.
      fmt::print(to,
                 "soak_by_processor_{0}_checks: {1}\nsoak_by_processor_{0}_divisions: {2}\n"
                 "soak_by_processor_{0}_busy_seconds: {3:.3f}\n"
                 "soak_by_processor_{0}_share_fraction: {4:.4f}\n",
                 row.processor, row.counts.checks, row.counts.divisions, row.counts.busySeconds,
                 row.share);
      if (row.barelyExercised) {
        // The separator goes before each number but the first, so processors 3 and 7 give "3 7"
        // with no stray space.
        barely += fmt::format("{}{}", barely.empty() ? "" : " ", row.processor);
      }
    }
    if (!barely.empty()) {
      fmt::print(to, "soak_barely_exercised: {}\n", barely);
    }
  }
  // One line for each error, so the name output_lost can occur more than once.
  for (const std::string& lost : report.writeErrors) {
    fmt::print(to, "output_lost: {}\n", lost);
  }
  fmt::print(to, "verdict: {}\n", verdictWord(report.passed()));
  if (report.interruptedBy != 0) {
    fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
  }
}

}  // namespace primesearch::bench
