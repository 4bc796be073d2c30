#include "bench_tool/bench_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "machine/machine.hpp"
#include "machine/timeline.hpp"
#include "machine/version.hpp"
#include "measure/check_audit.hpp"
#include "measure/interruption.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/search_recorder.hpp"
#include "measure/verifier.hpp"
#include "report/report_file.hpp"
#include "report/report_text.hpp"
#include "search/output.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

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

using Clock = std::chrono::steady_clock;

// What the bench is doing, for the message when memory runs out.
std::atomic<const char*> currentActivity{"starting"};
static_assert(std::atomic<const char*>::is_always_lock_free);

// `activity` lives as long as the program.
void doing(const char* activity) noexcept { currentActivity.store(activity); }

// Memory ran out, on any thread: say what the bench was doing and end with status 1, leaving any
// earlier report file as it was. The search cannot go on without the memory it asked for, and an
// exception would have to unwind through threads that are waiting for each other.
[[noreturn]] void outOfMemory() noexcept {
  char line[256];
  const int length =
      std::snprintf(line, sizeof line, "%.*s: out of memory while %s\n",
                    static_cast<int>(kProgram.size()), kProgram.data(), currentActivity.load());
  OutputWriter(STDERR_FILENO).write(std::string_view(line, static_cast<std::size_t>(length)));
  ReportFile::removeTemporariesNow();
  _exit(1);
}

// The list of the primes below `limit` as the search grows it (blocks doubling from its first
// room), with room to spare: the primes are fewer than limit / (ln limit - 1.1) above 60184.
std::size_t listBytes(std::int64_t limit) {
  const double n = static_cast<double>(std::max<std::int64_t>(limit, 3));
  const double primes = n < 60'184 ? n / 2 : n / (std::log(n) - 1.1);
  std::size_t room = kStandardSearch.reservedEntries;
  std::size_t total = room;
  while (static_cast<double>(total) < primes) {
    room *= 2;
    total += room;
  }
  return total * sizeof(std::int64_t);
}

std::string mebibytes(std::size_t bytes) {
  return fmt::format("{:.0f} MiB", std::ceil(static_cast<double>(bytes) / (1 << 20)));
}

// What a soak's pass does beyond a run: it checks each check's verdict, when asked, and ends at
// the soak's end, as a signal ends a run.
struct SoakPass {
  std::span<const std::uint64_t> primeBits;  // empty: verdicts not checked
  bool stopOnError = false;
  std::optional<Clock::time_point> end;
  SoakStatus status;
  SoakFigures* figures = nullptr;
};

// Stops a search when a moment comes, the way a signal does.
class StopAt {
 public:
  StopAt(std::optional<Clock::time_point> end, SearchRecorder& recorder) {
    if (!end) {
      return;
    }
    thread_ = std::jthread([this, end = *end, &recorder](const std::stop_token& stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_until(lock, stop, end, [] { return false; });
      if (!stop.stop_requested()) {
        reached_.store(true);
        recorder.stop.store(true, std::memory_order_relaxed);
      }
    });
  }
  // Whether the moment came before the search ended; once the search has ended.
  bool reached() {
    thread_ = {};
    return reached_.load();
  }

 private:
  std::atomic<bool> reached_{false};
  std::jthread thread_;
};

// Where the search's threads run: thread k (the driver 0, then the pool's workers by number) on
// order[k % order.size()]; with no order, wherever the system puts them.
class ThreadPlacement {
 public:
  ThreadPlacement(std::vector<int> order, std::size_t threads)
      : order_(std::move(order)), pinned_(threads) {
    for (std::atomic<int>& processor : pinned_) {
      processor.store(-1, std::memory_order_relaxed);
    }
  }

  int processorFor(std::size_t thread) const {
    return order_.empty() ? -1 : order_[thread % order_.size()];
  }

  // For the pool: each worker pins itself before it takes a task.
  TaskPool::WorkerStart workerStart() {
    if (order_.empty()) {
      return {};
    }
    return [this](std::size_t number) { record(number, pinThisThread(processorFor(number))); };
  }

  void record(std::size_t thread, bool pinned) {
    if (pinned && thread < pinned_.size()) {
      pinned_[thread].store(processorFor(thread), std::memory_order_relaxed);
    }
  }

  // -1 when the thread was not pinned.
  int pinnedProcessor(std::size_t thread) const {
    return thread < pinned_.size() ? pinned_[thread].load(std::memory_order_relaxed) : -1;
  }

 private:
  std::vector<int> order_;
  // Written by each worker as it starts, read once the search is over.
  std::vector<std::atomic<int>> pinned_;
};

// The processors of the order asked, those the search may use: no more than the processors usable.
std::vector<int> pinnedProcessors(const MachineContext& context, PinOrder order) {
  if (order == PinOrder::kNone) {
    return {};
  }
  std::vector<int> processors = pinOrder(context.topology, processorsOfThisProcess(), order);
  processors.resize(
      std::min(processors.size(), std::max<std::size_t>(context.processorsUsable, 1)));
  return processors;
}

// One search, recorded and verified. Its output goes to `out`.

RunFigures runOnce(const SearchSettings& settings, const CheckPath& path, TaskPool& pool,
                   OutputWriter& out, const Calibration& calibration, std::size_t processors,
                   const std::optional<CpuQuota>& quota, ThreadPlacement& placement,
                   ProgressMode progress, SoakPass* soak = nullptr,
                   DivisionsSoFar* divisionsSoFar = nullptr,
                   Checkpointing* checkpointing = nullptr) {
  const TrialDivision trial(path);
  SearchRecorder recorder(pool.workerCount() + 1, longPollGapTicks(calibration.ticksPerSecond));
  std::optional<CheckAudit> audit;
  if (soak != nullptr && !soak->primeBits.empty()) {
    recorder.audit(&audit.emplace(soak->primeBits, soak->stopOnError, recorder.stop,
                                  pool.workerCount() + 1, std::string(path.name)));
    soak->status.audit = &*audit;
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
  const double cpuBefore = ownCpuSeconds();
  const auto startedAt = std::chrono::steady_clock::now();
  SearchTotals totals{};
  bool endedBySoakTime = false;
  {
    StopAt stopAtTheEnd(soak != nullptr ? soak->end : std::nullopt, recorder);
    const ProgressDisplay display(progress, settings.limit, trial, recorder, out,
                                  soak != nullptr ? &soak->status : nullptr);
    if (divisionsSoFar != nullptr) {
      divisionsSoFar->starting(trial);
    }
    // Only the driver's thread, for the search: the status line's and others' threads, started
    // before, stay where they may run.
    const ProcessorPin driverPin(placement.processorFor(0));
    placement.record(0, driverPin.pinned());
    totals = searchPrimes(passSettings, trial, pool, out, &recorder,
                          primesBefore ? &*primesBefore : nullptr);
    if (divisionsSoFar != nullptr) {
      divisionsSoFar->ended();
    }
    endedBySoakTime = stopAtTheEnd.reached();
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - startedAt;

  RunFigures run;
  run.wallSeconds = wall.count();
  run.cpuSeconds = ownCpuSeconds() - cpuBefore;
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
                                    calibration.divisionsPerSecond),
         .pinnedProcessor = placement.pinnedProcessor(run.threads.size())});
  }
  if (audit) {
    std::int64_t checks = 0;
    for (const ThreadRecord& thread : recorder.threads()) {
      checks += thread.checks;
    }
    audit->addTo(*soak->figures, checks);
    soak->status.audit = nullptr;
  }
  run.checkSeconds = percentilesOf(recorder.checkTicks(), calibration.ticksPerSecond);
  run.channelWaitSeconds = percentilesOf(recorder.channelWaitTicks(), calibration.ticksPerSecond);
  run.drains = recorder.drains();
  run.longestPollGapSeconds =
      static_cast<double>(recorder.longestPollGapTicks()) / calibration.ticksPerSecond;
  run.pollGapsOver50us = recorder.longPollGaps();
  run.reached = totals.reached;
  run.interrupted = totals.reached < settings.limit;
  run.endedBySoakTime = run.interrupted && endedBySoakTime;
  if (checkpointing != nullptr) {
    checkpointing->passEnded(run, totals.suspended);
  }
  // An interrupted search took every check it started, so its list is checked up to where it
  // stopped handing out.
  const auto verifyStartedAt = std::chrono::steady_clock::now();
  doing("checking the list against the sieve");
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
    ThreadPlacement placement(pinnedProcessors(report.context, options.pin), threads);
    TaskPool pool(workers, placement.workerStart());
    if (!reportWorkerStart(kProgram, pool, workers)) {
      return 1;
    }
    RunningSpread walls;
    RunningSpread rates;
    for (std::int64_t repetition = 0; repetition < options.repetitions && interruptingSignal() == 0;
         ++repetition) {
      RunFigures run = runOnce(settings, path, pool, discarded, calibration, threads,
                               report.context.cpuQuota, placement, options.progress);
      walls.add(run.wallSeconds);
      rates.add(run.divisionsPerSecond);
      report.addRun(std::move(run));
    }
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
  if (!options.checkpoint.file.empty()) {
    checkpointing.emplace(options.checkpoint.file,
                          CheckpointKey{.limit = settings.limit,
                                        .path = std::string(path->name),
                                        .taskLimit = settings.taskLimit,
                                        .blockSize = 0,
                                        .version = std::string(programVersion())},
                          options.checkpoint.seconds());
    if (const std::optional<int> status = checkpointing->open(options.checkpoint.fresh)) {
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
  std::set_new_handler(outOfMemory);

  BenchReport report;
  report.identity = identifyRun(options.commandLine);
  report.context = describeMachine();
  report.path = std::string(path->name);
  report.pathReason = std::string(pathReason);
  report.limit = settings.limit;
  report.taskLimit = settings.taskLimit;
  report.pin = options.pin;
  report.progressInterval = settings.progressInterval;
  report.repetitions = options.repetitions;

  doing("measuring one core's rate");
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
    ThreadPlacement placement(pinnedProcessors(report.context, options.pin), workersAsked + 1);
    TaskPool pool(workersAsked, placement.workerStart());
    if (!reportWorkerStart(kProgram, pool, workersAsked)) {
      close(devNull);
      return 1;
    }
    report.workers = pool.workerCount();
    std::vector<std::uint64_t> primeBits;
    SoakFigures soak;
    SoakPass pass;
    pass.stopOnError = options.stopOnError;
    pass.figures = &soak;
    // The memory known to be needed is made sure of before the search.
    if (options.verifyEach) {
      static char tableActivity[128];
      std::snprintf(tableActivity, sizeof tableActivity,
                    "making the table of the primes for --verify each (%s)",
                    mebibytes(primeBitsBytes(settings.limit)).c_str());
      doing(tableActivity);
      primeBits = primeBitsBelow(settings.limit, [] { return interruptingSignal() != 0; });
      pass.primeBits = primeBits;
    }
    // Only the room is asked for: the search itself touches the pages as the primes come.
    if (void* room = std::malloc(listBytes(settings.limit)); room != nullptr) {
      std::free(room);
    } else {
      say(fmt::format("out of memory before the search: the list of the primes below {} needs {}",
                      settings.limit, mebibytes(listBytes(settings.limit))));
      close(devNull);
      return 1;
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
      soak.wrongVerdicts = static_cast<std::int64_t>(soak.errors.size());
    }
    soak.passes = passesBefore;
    if (options.durationSeconds) {
      pass.end = Clock::now() +
                 std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(*options.durationSeconds - soakSecondsBefore));
      pass.status.end = *pass.end;
    }
    auto morePasses = [&](std::int64_t repetition) {
      const bool first = repetition == 0 && (passesBefore == 0 || passInProgress);
      return pass.end ? first || Clock::now() < *pass.end
                      : passesBefore + repetition < options.repetitions;
    };
    const bool soaking = options.verifyEach || options.durationSeconds;
    bool lastInterrupted = false;
    std::int64_t repetition = 0;
    for (; interruptingSignal() == 0; ++repetition) {
      if (!morePasses(repetition) || (options.stopOnError && soak.wrongVerdicts > 0)) {
        break;
      }
      pass.status.pass = repetition + 1;
      pass.status.earlierWrongVerdicts = soak.wrongVerdicts;
      doing("searching");
      // Standard output carries one search's output, the first's.
      OutputWriter& runOut = passesBefore + repetition == 0 && !options.quiet ? out : discarded;
      RunFigures run =
          runOnce(settings, *path, pool, runOut, calibration, report.context.processorsUsable,
                  report.context.cpuQuota, placement, options.progress, soaking ? &pass : nullptr,
                  &divisionsSoFar, checkpointing ? &*checkpointing : nullptr);
      lastInterrupted = run.interrupted;
      report.addRun(std::move(run));
      ++soak.passes;
    }
    if (checkpointing) {
      const bool suspended = lastInterrupted;
      checkpointing->runEnded(interruptingSignal() == 0 || (!suspended && !morePasses(repetition)));
    }
    Timeline timeline = sampler.finish();
    if (timeline.samples.size() >= 2 || options.sampleEverySeconds) {
      report.timeline = std::move(timeline);
    }
    if (options.verifyEach || options.durationSeconds) {
      soak.verifiedEachCheck = options.verifyEach;
      soak.durationSeconds = options.durationSeconds.value_or(0);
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
