/*
 * Runs whole searches one after another and adds the figures of each to the report. Repetitions
 * and soaks share one pool of workers and one timeline over all their passes, while a sweep builds
 * a fresh placement and pool for each count of threads. In both, the placement comes before the
 * pool that starts its workers through it, and the workers are awaited before the first search. A
 * signal is looked for between passes, so that no new one starts after it.
 */
#include "bench_tool/pass_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_tool/activity.hpp"
#include "bench_tool/bench_program.hpp"
#include "bench_tool/search_pass.hpp"
#include "bench_tool/thread_placement.hpp"
#include "concurrency/scheduling.hpp"
#include "concurrency/task_pool.hpp"
#include "machine/timeline.hpp"
#include "measure/interruption.hpp"
#include "measure/statistics.hpp"
#include "measure/verifier.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// The list of the primes below `limit` as the search grows it (blocks doubling from its first
// room), with room to spare: the primes are fewer than limit / (ln limit - 1.1) above 60184.
std::size_t listBytes(std::int64_t limit) {
  // The floor of 3 keeps small limits harmless. For a limit of 1,000,000 the estimate is 1,000,000
  // / (13.816 - 1.1), about 78,640, a little above the 78,498 primes there are. Below 60,184 half
  // the limit is room enough, as 2 is the one even prime.
  const double n = static_cast<double>(std::max<std::int64_t>(limit, 3));
  const double primes = n < 60'184 ? n / 2 : n / (std::log(n) - 1.1);
  std::size_t room = kStandardSearch.reservedEntries;
  std::size_t total = room;
  // With a first room of r entries the total goes r, 3r, 7r, 15r until it covers the estimate. The
  // first room must be above zero, or doubling would never get there.
  while (static_cast<double>(total) < primes) {
    room *= 2;
    total += room;
  }
  return total * sizeof(std::int64_t);
}

// Rounds up, so that a need of a single byte shows as 1 MiB and not as 0.
std::string mebibytes(std::size_t bytes) {
  return fmt::format("{:.0f} MiB", std::ceil(static_cast<double>(bytes) / (1 << 20)));
}

// The table of the primes below `limit` that --verify each checks every verdict against.
std::vector<std::uint64_t> verifyTable(std::int64_t limit) {
  // Static, so that the text is still in place after this function returns. A second call would
  // overwrite it, and a text longer than 127 characters is cut.
  static char tableActivity[128];
  std::snprintf(tableActivity, sizeof tableActivity,
                "making the table of the primes for --verify each (%s)",
                mebibytes(primeBitsBytes(limit)).c_str());
  doing(tableActivity);
  // The callback turns true once a signal has come. The table may then be unfinished, but the loop
  // in runPasses sees the same signal and starts no pass with it.
  return primeBitsBelow(limit, [] { return interruptingSignal() != 0; });
}

// The memory known to be needed is made sure of before the search: only the room is asked for,
// the search itself touches the pages as the primes come.
bool roomForTheList(std::int64_t limit) {
  // The block is given back at once: this tests whether such a size can be had and reserves
  // nothing for the search.
  if (void* room = std::malloc(listBytes(limit)); room != nullptr) {
    std::free(room);
    return true;
  }
  complain(kProgram,
           fmt::format("out of memory before the search: the list of the primes below {} needs {}",
                       limit, mebibytes(listBytes(limit))));
  return false;
}

}  // namespace

int runPasses(const BenchOptions& options, const SearchSettings& settings, const CheckPath& path,
              const Calibration& calibration, PassOutputs outputs, Checkpointing* checkpointing,
              BenchReport& report) {
  const std::size_t workersAsked = options.workers.value_or(defaultWorkerCount());
  // One place more than the workers, for the driver, which divides too. Being declared before the
  // pool, the placement is destroyed after it.
  ThreadPlacement placement(pinnedProcessors(report.context, options.pin), workersAsked + 1);
  TaskPool pool(workersAsked, placement.workerStart());
  if (!reportWorkerStart(kProgram, pool, workersAsked)) {
    return 1;
  }
  placement.awaitWorkers(pool.workerCount());
  report.workers = pool.workerCount();
  const std::vector<std::uint64_t> primeBits =
      options.verifyEach ? verifyTable(settings.limit) : std::vector<std::uint64_t>{};
  if (!roomForTheList(settings.limit)) {
    return 1;
  }
  SoakFigures soak;
  // Holds a pointer to `soak`, so `soak` has to stay where it is until the last pass has ended. It
  // is filled in for plain repetitions too, but runPass gets it only when soaking.
  SoakPass pass{.primeBits = primeBits,
                .stopOnError = options.stopOnError,
                .end = std::nullopt,
                .status = {},
                .figures = &soak};
  // Declared before the sampler, whose callback reads it by reference for as long as the sampling
  // goes on.
  DivisionsSoFar divisionsSoFar;
  TimelineSampler sampler(
      std::chrono::duration<double>(options.sampleEverySeconds.value_or(10)),
      [&divisionsSoFar] { return divisionsSoFar(); }, processorsOfThisProcess(),
      report.context.cpuQuota ? std::optional(report.context.cpuQuota->statFile) : std::nullopt);
  // A resumed run goes on with the passes and the soak's time of the runs before it.
  const ResumePoint resume = checkpointing ? checkpointing->resumePoint() : ResumePoint{};
  if (checkpointing) {
    checkpointing->startSoak(soak);
  }
  soak.passes = resume.passesBefore;
  if (options.durationSeconds) {
    // Only the rest of the soak's time is left to a resumed run: 3600 s asked for with 1000 s done
    // before gives an end 2600 s from now.
    pass.end = PassClock::now() +
               std::chrono::duration_cast<PassClock::duration>(std::chrono::duration<double>(
                   *options.durationSeconds - resume.soakSecondsBefore));
    pass.status.end = *pass.end;
  }
  // The first pass of this run always goes, unless every pass was done before it; a soak's
  // further passes while its time lasts, the repetitions' up to their count.
  auto morePasses = [&](std::int64_t repetition) {
    // With three passes done and a fourth in progress, the fourth is taken up even past the soak's
    // end. With three done and none in progress, the end alone decides.
    const bool first = repetition == 0 && (resume.passesBefore == 0 || resume.passInProgress);
    // Without an end, 5 repetitions with 3 done before leave two: 3 + 0 and 3 + 1 are below 5, 3 +
    // 2 is not.
    return pass.end ? first || PassClock::now() < *pass.end
                    : resume.passesBefore + repetition < options.repetitions;
  };
  const bool soaking = options.verifyEach || options.durationSeconds;
  const PassSetup setup{.settings = settings,
                        .path = path,
                        .pool = pool,
                        .placement = placement,
                        .calibration = calibration,
                        .threadsDividingAtMost = report.context.processorsUsable,
                        .quota = report.context.cpuQuota,
                        .progress = options.progress};
  if (outputs.searchStarting) {
    outputs.searchStarting();
  }
  bool lastInterrupted = false;
  std::int64_t repetition = 0;
  for (; interruptingSignal() == 0; ++repetition) {
    // Asked before each pass, the first included, so wrong verdicts already in `soak` stop the run
    // before it searches.
    if (!morePasses(repetition) || (options.stopOnError && soak.wrongVerdicts > 0)) {
      break;
    }
    pass.status.pass = repetition + 1;
    pass.status.earlierWrongVerdicts = soak.wrongVerdicts;
    doing("searching");
    // Standard output carries one search's output, the first's.
    OutputWriter& passOut =
        resume.passesBefore + repetition == 0 && !options.quiet ? outputs.out : outputs.discarded;
    RunFigures run = runPass(setup, passOut,
                             {.soak = soaking ? &pass : nullptr,
                              .divisionsSoFar = &divisionsSoFar,
                              .checkpointing = checkpointing});
    // Taken before the run is moved into the report; after the loop it tells whether the last pass
    // was cut short.
    lastInterrupted = run.interrupted;
    report.addRun(std::move(run));
    ++soak.passes;
    sampler.passEnded();
  }
  if (checkpointing) {
    const bool suspended = lastInterrupted;
    // The first argument says that nothing is left to do: no signal came, or one came after the
    // last pass due had reached its limit. Here `repetition` is already the index of the pass that
    // would come next. The second needs at least one run, no failed one and no wrong verdict, so
    // an empty run does not count as a good one.
    checkpointing->runEnded(
        interruptingSignal() == 0 || (!suspended && !morePasses(repetition)),
        report.runCount > 0 && report.failedRuns == 0 && soak.wrongVerdicts == 0);
  }
  Timeline timeline = sampler.finish();
  // A chart asked for says what there was to draw, even too little.
  if (timeline.samples.size() >= 2 || options.sampleEverySeconds || !options.plotPath.empty()) {
    report.timeline = std::move(timeline);
  }
  if (soaking) {
    soak.verifiedEachCheck = options.verifyEach;
    soak.durationSeconds = options.durationSeconds.value_or(0);
    // Moved only now, after the last pass and after runEnded has read the wrong verdicts.
    report.soak = std::move(soak);
  }
  return 0;
}

int runSweep(const BenchOptions& options, const SearchSettings& settings, const CheckPath& path,
             const Calibration& calibration, OutputWriter& discarded, BenchReport& report) {
  for (const std::size_t threads : options.sweepThreads) {
    if (interruptingSignal() != 0) {
      break;
    }
    // The driver is one of the threads dividing. A count of 0 would wrap round to a huge number of
    // workers, so each count must be at least 1.
    const std::size_t workers = threads - 1;
    ThreadPlacement placement(pinnedProcessors(report.context, options.pin), threads);
    TaskPool pool(workers, placement.workerStart());
    if (!reportWorkerStart(kProgram, pool, workers)) {
      return 1;
    }
    placement.awaitWorkers(pool.workerCount());
    // The cap on the threads dividing is the count itself, not the processors usable as in
    // runPasses. With 16 threads on 8 processors, the efficiency is thus measured against 16
    // cores.
    const PassSetup setup{.settings = settings,
                          .path = path,
                          .pool = pool,
                          .placement = placement,
                          .calibration = calibration,
                          .threadsDividingAtMost = threads,
                          .quota = report.context.cpuQuota,
                          .progress = options.progress};
    RunningSpread walls;
    RunningSpread rates;
    for (std::int64_t repetition = 0; repetition < options.repetitions && interruptingSignal() == 0;
         ++repetition) {
      RunFigures run = runPass(setup, discarded);
      walls.add(run.wallSeconds);
      rates.add(run.divisionsPerSecond);
      report.addRun(std::move(run));
    }
    // Nothing ran at this count, so there is no median to report; a count that got through some of
    // its repetitions still gets its point.
    if (walls.count() == 0) {
      break;
    }
    SweepPoint point;
    point.threads = pool.workerCount() + 1;
    point.wallSeconds = walls.spread();
    point.divisionsPerSecond = rates.spread().median;
    point.efficiency =
        efficiencyOf(point.divisionsPerSecond, point.threads, calibration.divisionsPerSecond);
    report.sweep.push_back(point);
  }
  // Speed-up over one thread: its own point when the sweep has one, else one core's rate.
  const auto one = std::find_if(report.sweep.begin(), report.sweep.end(),
                                [](const SweepPoint& point) { return point.threads == 1; });
  for (SweepPoint& point : report.sweep) {
    // With a median of 8 s on one thread and 2.5 s on four, the speed-up is 3.2. The loop changes
    // elements without adding any, so `one` stays valid throughout.
    point.speedup = one != report.sweep.end()
                        ? one->wallSeconds.median / point.wallSeconds.median
                        : point.divisionsPerSecond / calibration.divisionsPerSecond;
  }
  // The workers of the last count asked for, even when a signal ended the sweep earlier. The list
  // of counts must not be empty.
  report.workers = options.sweepThreads.back() - 1;
  return 0;
}

}  // namespace primesearch::bench
