/*
 * Turns the counts, clock ticks and times of one finished search into the figures its report
 * shows. Ticks become seconds through the calibration's ticks per second, and efficiencies compare
 * a rate with the calibration's rate of one core. The search must have ended first, since the
 * trial's and the recorder's counters are read here as final.
 */
#include "bench_tool/pass_figures.hpp"

#include <cstdint>

#include "measure/one_core_rate.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

RunFigures figuresOf(const PassSetup& setup, const TrialDivision& trial,
                     const SearchRecorder& recorder, const SearchMeasurements& measured) {
  const Calibration& calibration = setup.calibration;
  RunFigures run;
  run.wallSeconds = measured.wallSeconds;
  run.cpuSeconds = measured.cpuSeconds;
  run.throttling = measured.throttling;
  run.candidates = measured.totals.candidates;
  run.primes = measured.totals.primes;
  run.divisions = trial.divisions();
  run.divisionsPerSecond = static_cast<double>(run.divisions) / run.wallSeconds;
  run.efficiency =
      efficiencyOf(run.divisionsPerSecond,
                   threadsDividing(setup.pool.workerCount(), setup.threadsDividingAtMost),
                   calibration.divisionsPerSecond);
  // The threads keep the recorder's order. Before the push, the size of run.threads is the index
  // of the thread being added, so it doubles as the number the placement is asked about.
  for (const ThreadRecord& thread : recorder.threads()) {
    run.threads.push_back(
        {.checks = thread.checks,
         .divisions = thread.divisions,
         .busySeconds = static_cast<double>(thread.busyTicks) / calibration.ticksPerSecond,
         .efficiency = efficiencyOf(static_cast<double>(thread.divisions) / run.wallSeconds, 1,
                                    calibration.divisionsPerSecond),
         .pinnedProcessor = setup.placement.pinnedProcessor(run.threads.size())});
  }
  run.checkSeconds = percentilesOf(recorder.checkTicks(), calibration.ticksPerSecond);
  run.channelWaitSeconds = percentilesOf(recorder.channelWaitTicks(), calibration.ticksPerSecond);
  run.drains = recorder.drains();
  run.longestPollGapSeconds =
      static_cast<double>(recorder.longestPollGapTicks()) / calibration.ticksPerSecond;
  run.pollGapsOver50us = recorder.longPollGaps();
  run.reached = measured.totals.reached;
  // A pass that reached the limit counts as complete even if the soak's time ran out at that
  // moment, so endedBySoakTime holds only together with interrupted.
  run.interrupted = measured.totals.reached < setup.settings.limit;
  run.endedBySoakTime = run.interrupted && measured.endedBySoakTime;
  return run;
}

}  // namespace primesearch::bench
