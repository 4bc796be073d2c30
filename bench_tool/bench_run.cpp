#include "bench_tool/bench_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench_tool/checkpointing.hpp"
#include "bench_tool/compare.hpp"
#include "bench_tool/report.hpp"
#include "concurrency/task_pool.hpp"
#include "measure/check_audit.hpp"
#include "measure/interruption.hpp"
#include "measure/machine.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/report_file.hpp"
#include "measure/report_text.hpp"
#include "measure/search_recorder.hpp"
#include "measure/timeline.hpp"
#include "measure/verifier.hpp"
#include "measure/version.hpp"
#include "search/output.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

double cpuSecondsSoFar() noexcept {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Percentiles percentilesOf(const TickHistogram& histogram, double ticksPerSecond) {
  auto seconds = [ticksPerSecond](std::uint64_t ticks) {
    return static_cast<double>(ticks) / ticksPerSecond;
  };
  return {.p50 = seconds(histogram.percentile(0.50)),
          .p90 = seconds(histogram.percentile(0.90)),
          .p99 = seconds(histogram.percentile(0.99)),
          .max = seconds(histogram.max())};
}

// The divisions of every run so far, the one in progress included: the timeline's rate.
class DivisionsSoFar {
 public:
  void starting(const TrialDivision& trial) {
    const std::lock_guard lock(mutex_);
    current_ = &trial;
  }
  void ended() {
    const std::lock_guard lock(mutex_);
    finished_ += current_->divisions();
    current_ = nullptr;
  }
  std::int64_t operator()() const {
    const std::lock_guard lock(mutex_);
    return finished_ + (current_ != nullptr ? current_->divisions() : 0);
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t finished_ = 0;
  const TrialDivision* current_ = nullptr;
};

// What a run checks beyond its list: each check's verdict, for a soak.
struct CheckVerification {
  std::span<const std::uint64_t> primeBits;  // empty: not checked
  bool stopOnError = false;
  std::vector<SoakError>* errors = nullptr;
  std::int64_t* checks = nullptr;
};

// One search, recorded and verified. Its output goes to `out`.

RunFigures runOnce(const SearchSettings& settings, const CheckPath& path, TaskPool& pool,
                   OutputWriter& out, const Calibration& calibration, std::size_t processors,
                   const std::optional<CpuQuota>& quota, ProgressMode progress,
                   const CheckVerification& verification, DivisionsSoFar* divisionsSoFar = nullptr,
                   Checkpointing* checkpointing = nullptr) {
  const TrialDivision trial(path);
  SearchRecorder recorder(pool.workerCount() + 1, longPollGapTicks(calibration.ticksPerSecond));
  std::optional<CheckAudit> audit;
  if (!verification.primeBits.empty()) {
    recorder.audit(&audit.emplace(verification.primeBits, verification.stopOnError, recorder.stop));
  }
  const StopOnInterrupt stopOnInterrupt(recorder);
  SearchSettings passSettings = settings;
  std::optional<PrimeList> primesBefore;
  if (checkpointing != nullptr) {
    passSettings.first = checkpointing->passStarting(recorder, trial, audit ? &*audit : nullptr,
                                                     calibration.ticksPerSecond, primesBefore);
  }
  const std::optional<Throttling> throttledBefore =
      quota ? readThrottling(quota->statFile) : std::nullopt;
  const double cpuBefore = cpuSecondsSoFar();
  const auto startedAt = std::chrono::steady_clock::now();
  SearchTotals totals{};
  {
    const ProgressDisplay display(progress, settings.limit, trial, recorder, out);
    if (divisionsSoFar != nullptr) {
      divisionsSoFar->starting(trial);
    }
    totals = searchPrimes(passSettings, trial, pool, out, &recorder,
                          primesBefore ? &*primesBefore : nullptr);
    if (divisionsSoFar != nullptr) {
      divisionsSoFar->ended();
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - startedAt;

  RunFigures run;
  run.wallSeconds = wall.count();
  run.cpuSeconds = cpuSecondsSoFar() - cpuBefore;
  if (throttledBefore) {
    if (const std::optional<Throttling> after = readThrottling(quota->statFile)) {
      run.throttling = {
          .periods = after->periods - throttledBefore->periods,
          .throttledPeriods = after->throttledPeriods - throttledBefore->throttledPeriods,
          .throttledSeconds = after->throttledSeconds - throttledBefore->throttledSeconds};
    }
  }
  run.candidates = totals.candidates;
  run.primes = totals.primes;
  run.divisions = trial.divisions();
  run.divisionsPerSecond = static_cast<double>(run.divisions) / run.wallSeconds;
  run.efficiency =
      efficiencyOf(run.divisionsPerSecond, threadsDividing(pool.workerCount(), processors),
                   calibration.divisionsPerSecond);
  for (const ThreadRecord& thread : recorder.threads()) {
    run.threads.push_back(
        {.checks = thread.checks,
         .divisions = thread.divisions,
         .busySeconds = static_cast<double>(thread.busyTicks) / calibration.ticksPerSecond,
         .efficiency = efficiencyOf(static_cast<double>(thread.divisions) / run.wallSeconds, 1,
                                    calibration.divisionsPerSecond)});
  }
  if (audit) {
    for (const ThreadRecord& thread : recorder.threads()) {
      *verification.checks += thread.checks;
    }
    for (const CheckError& error : audit->errors()) {
      verification.errors->push_back({.candidate = error.candidate,
                                      .expected = error.expected,
                                      .given = error.given,
                                      .path = std::string(path.name),
                                      .worker = error.thread,
                                      .processor = error.processor});
    }
  }
  run.checkSeconds = percentilesOf(recorder.checkTicks(), calibration.ticksPerSecond);
  run.channelWaitSeconds = percentilesOf(recorder.channelWaitTicks(), calibration.ticksPerSecond);
  run.drains = recorder.drains();
  run.longestPollGapSeconds =
      static_cast<double>(recorder.longestPollGapTicks()) / calibration.ticksPerSecond;
  run.pollGapsOver50us = recorder.longPollGaps();
  run.reached = totals.reached;
  run.interrupted = totals.reached < settings.limit;
  if (checkpointing != nullptr) {
    checkpointing->passEnded(run, totals.suspended);
  }
  // An interrupted search took every check it started, so its list is checked up to where it
  // stopped handing out.
  const auto verifyStartedAt = std::chrono::steady_clock::now();
  run.verdict = verifyPrimeList(recorder.primes->mutableRuns(), totals.reached);
  run.verifySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - verifyStartedAt).count();
  return run;
}

// Runs the search at each count of the sweep, `repetitions` times, with no search output.
int runSweep(const BenchOptions& options, const SearchSettings& settings, const CheckPath& path,
             const Calibration& calibration, OutputWriter& discarded, BenchReport& report) {
  for (const std::size_t threads : options.sweepThreads) {
    if (interruptingSignal() != 0) {
      break;
    }
    const std::size_t workers = threads - 1;
    TaskPool pool(workers);
    if (!reportWorkerStart(kProgram, pool, workers)) {
      return 1;
    }
    std::vector<double> walls;
    std::vector<double> rates;
    for (std::int64_t repetition = 0; repetition < options.repetitions && interruptingSignal() == 0;
         ++repetition) {
      RunFigures run = runOnce(settings, path, pool, discarded, calibration, threads,
                               report.context.cpuQuota, options.progress, CheckVerification{});
      walls.push_back(run.wallSeconds);
      rates.push_back(run.divisionsPerSecond);
      report.runs.push_back(std::move(run));
    }
    if (walls.empty()) {
      break;
    }
    SweepPoint point;
    point.threads = pool.workerCount() + 1;
    point.wallSeconds = spreadOf(walls);
    point.divisionsPerSecond = spreadOf(rates).median;
    point.efficiency =
        efficiencyOf(point.divisionsPerSecond, point.threads, calibration.divisionsPerSecond);
    report.sweep.push_back(point);
  }
  // Speed-up over one thread: its own point when the sweep has one, else one core's rate.
  const auto one = std::find_if(report.sweep.begin(), report.sweep.end(),
                                [](const SweepPoint& point) { return point.threads == 1; });
  for (SweepPoint& point : report.sweep) {
    point.speedup = one != report.sweep.end()
                        ? one->wallSeconds.median / point.wallSeconds.median
                        : point.divisionsPerSecond / calibration.divisionsPerSecond;
  }
  report.workers = options.sweepThreads.back() - 1;
  return 0;
}

}  // namespace

int runBench(const BenchOptions& options, const CheckPath& checkPath, std::string_view pathReason) {
  const CheckPath* path = &checkPath;
  SearchSettings settings = kStandardSearch;
  settings.limit = options.limit;
  settings.taskLimit = options.taskLimit;
  const std::size_t workersAsked = options.workers.value_or(defaultWorkerCount());

  const ClosedStandardDescriptors closed = claimStandardDescriptors();
  OutputWriter errors(STDERR_FILENO);
  auto say = [&errors](const std::string& message) {
    errors.write(fmt::format("{}: {}\n", kProgram, message));
  };

  std::optional<Checkpointing> checkpointing;
  if (!options.checkpointPath.empty()) {
    checkpointing.emplace(options.checkpointPath,
                          CheckpointKey{.limit = settings.limit,
                                        .path = std::string(path->name),
                                        .taskLimit = settings.taskLimit,
                                        .blockSize = 0,
                                        .version = std::string(programVersion())},
                          options.checkpointSeconds);
    if (const std::optional<int> status = checkpointing->open(options.fresh)) {
      return *status;
    }
  }

  // The report files are made before anything else, so that a path that cannot be written is a
  // usage error, not a surprise after the search.
  std::optional<ReportFile> json;
  std::optional<ReportFile> plot;
  for (auto [target, file] : {std::pair{&options.jsonPath, &json}, {&options.plotPath, &plot}}) {
    if (target->empty()) {
      continue;
    }
    std::string why;
    *file = ReportFile::create(*target, why);
    if (!*file) {
      say(fmt::format("cannot write the {} to '{}': {}", file == &json ? "report" : "chart",
                      *target, why));
      return 2;
    }
  }

  catchInterrupts();

  BenchReport report;
  report.identity = identifyRun(options.commandLine);
  report.context = describeMachine();
  report.path = std::string(path->name);
  report.pathReason = std::string(pathReason);
  report.limit = settings.limit;
  report.taskLimit = settings.taskLimit;
  report.progressInterval = settings.progressInterval;
  report.repetitions = options.repetitions;

  Calibration calibration;
  if (options.oneCoreRate) {
    calibration = {.divisionsPerSecond = options.oneCoreRate->divisionsPerSecond,
                   .ticksPerSecond = measureTickRate()};
    report.oneCoreSource = options.oneCoreRate->source;
    if (!options.oneCoreRate->path.empty() && options.oneCoreRate->path != report.path) {
      report.context.warnings.push_back(
          fmt::format("one core's rate was measured on path {}, this run is on {}: its "
                      "efficiency rates this path against that one",
                      options.oneCoreRate->path, report.path));
    }
  } else {
    calibration = measureOneCore(*path, settings.limit);
  }
  report.oneCoreDivisionsPerSecond = calibration.divisionsPerSecond;

  OutputWriter out(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  OutputWriter discarded(devNull);
  preferShortTimeSlices();  // the driver's thread: the checks wait for it
  if (!options.sweepThreads.empty()) {
    const int status = runSweep(options, settings, *path, calibration, discarded, report);
    if (status != 0) {
      close(devNull);
      return status;
    }
  } else {
    TaskPool pool(workersAsked);
    if (!reportWorkerStart(kProgram, pool, workersAsked)) {
      close(devNull);
      return 1;
    }
    report.workers = pool.workerCount();
    std::vector<std::uint64_t> primeBits;
    SoakFigures soak;
    CheckVerification verification{
        .primeBits = {}, .stopOnError = false, .errors = &soak.errors, .checks = &soak.checks};
    if (options.verifyEach) {
      primeBits = primeBitsBelow(settings.limit);
      verification.primeBits = primeBits;
      verification.stopOnError = options.stopOnError;
    }
    DivisionsSoFar divisionsSoFar;
    TimelineSampler sampler(
        std::chrono::duration<double>(options.sampleEverySeconds.value_or(10)),
        [&divisionsSoFar] { return divisionsSoFar(); }, processorsOfThisProcess(),
        report.context.cpuQuota ? std::optional(report.context.cpuQuota->statFile) : std::nullopt);
    // A resumed run goes on with the passes and the soak's time of the runs before it.
    const std::int64_t passesBefore = checkpointing ? checkpointing->saved().passes : 0;
    const bool passInProgress = checkpointing && checkpointing->saved().next > 2;
    const double soakSecondsBefore = checkpointing ? checkpointing->saved().soakSeconds : 0;
    if (checkpointing) {
      checkpointing->startSoak(soak);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point soakEnd =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           options.durationSeconds.value_or(0) - soakSecondsBefore));
    auto morePasses = [&](std::int64_t repetition) {
      const bool first = repetition == 0 && (passesBefore == 0 || passInProgress);
      return options.durationSeconds ? first || Clock::now() < soakEnd
                                     : passesBefore + repetition < options.repetitions;
    };
    std::int64_t repetition = 0;
    for (; interruptingSignal() == 0; ++repetition) {
      if (!morePasses(repetition) || (options.stopOnError && !soak.errors.empty())) {
        break;
      }
      // Standard output carries one search's output, the first's.
      OutputWriter& runOut = passesBefore + repetition == 0 && !options.quiet ? out : discarded;
      report.runs.push_back(runOnce(settings, *path, pool, runOut, calibration,
                                    report.context.processorsUsable, report.context.cpuQuota,
                                    options.progress, verification, &divisionsSoFar,
                                    checkpointing ? &*checkpointing : nullptr));
    }
    if (checkpointing) {
      const bool suspended = !report.runs.empty() && report.runs.back().interrupted;
      checkpointing->runEnded(interruptingSignal() == 0 || (!suspended && !morePasses(repetition)));
    }
    Timeline timeline = sampler.finish();
    if (timeline.samples.size() >= 2 || options.sampleEverySeconds) {
      report.timeline = std::move(timeline);
    }
    if (options.verifyEach || options.durationSeconds) {
      soak.verifiedEachCheck = options.verifyEach;
      soak.durationSeconds = options.durationSeconds.value_or(0);
      soak.passes = passesBefore + static_cast<std::int64_t>(report.runs.size());
      report.soak = std::move(soak);
    }
  }
  close(devNull);
  report.interruptedBy = interruptingSignal();

  const bool searchOutputWritten = !options.quiet && options.sweepThreads.empty();
  const int outputError = closed.output && searchOutputWritten ? EBADF : out.firstError();
  if (outputError != 0) {
    report.writeErrors.push_back(fmt::format("standard output: {}", std::strerror(outputError)));
  }
  std::string text =
      options.stats ? textOf(writeStatsLines, report) : textOf(writeHumanReport, report);
  bool slowerThanBaseline = false;
  if (options.baseline) {
    Comparison comparison =
        compareReports(*options.baseline, toJson(report), options.thresholdPercent, false);
    comparison.oldName = options.baselinePath;
    comparison.newName = "this run";
    if (comparison.refusal) {
      text +=
          fmt::format("{}: not compared with the baseline: {}\n", kProgram, *comparison.refusal);
    } else {
      text += "\n" + comparisonText(comparison);
      slowerThanBaseline = comparison.regressed();
    }
  }
  if (closed.error) {
    report.writeErrors.emplace_back("standard error: Bad file descriptor");
  } else {
    errors.write(text);
    if (errors.firstError() != 0) {
      report.writeErrors.push_back(
          fmt::format("standard error: {}", std::strerror(errors.firstError())));
    }
  }
  if (outputError != 0) {
    say(writeErrorText("standard output", outputError));
  }
  bool filesWritten = true;
  auto commit = [&](std::optional<ReportFile>& file, const std::string& content, const char* what) {
    std::string why;
    if (file && !file->commit(content, why)) {
      say(fmt::format("error writing the {} to '{}': {}", what, file->target(), why));
      filesWritten = false;
    }
  };
  if (plot && (!report.sweep.empty() || report.timeline)) {
    commit(plot, report.sweep.empty() ? timelineChart(report) : sweepChart(report), "chart");
  }
  commit(json, toJson(report).dump(2) + "\n", "report");
  if (!report.writeErrors.empty() || !filesWritten) {
    return 1;
  }
  if (report.interruptedBy != 0) {
    return 128 + report.interruptedBy;
  }
  if (!report.passed()) {
    return kStatusFailedVerdict;
  }
  return slowerThanBaseline ? kStatusSlowerThanBaseline : 0;
}

}  // namespace primesearch::bench
