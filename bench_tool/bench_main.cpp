// primesearch-bench: the search of primesearch at any limit, for measuring machines. Standard
// output is byte for byte what primesearch would print for that limit; the report goes to standard
// error and, on request, to a JSON file. Every run's list is checked by a sieve.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bench_tool/machine.hpp"
#include "bench_tool/report.hpp"
#include "bench_tool/verifier.hpp"
#include "concurrency/task_pool.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/search_recorder.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;
using namespace primesearch::bench;

constexpr std::string_view kProgram = "primesearch-bench";
constexpr std::int64_t kLargestLimit = std::int64_t{1} << 31;
constexpr int kStatusFailedVerdict = 3;

struct BenchOptions {
  std::int64_t limit = kStandardSearch.limit;
  std::string path;  // empty: the best one
  std::optional<std::size_t> workers;
  std::int64_t repetitions = 1;
  bool stats = false;
  bool quiet = false;
  std::string jsonPath;
};

// The recorder of the run in progress, for the signal handler.
std::atomic<SearchRecorder*> runningRecorder{nullptr};
volatile std::sig_atomic_t interruptedBy = 0;

extern "C" void onInterrupt(int signal) {
  if (interruptedBy != 0) {
    // A second signal ends the program at once.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  interruptedBy = signal;
  if (SearchRecorder* recorder = runningRecorder.load()) {
    recorder->stopRequested.store(true, std::memory_order_relaxed);
  }
}

double cpuSecondsSoFar() noexcept {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Calibration {
  double divisionsPerSecond = 0;
  double ticksPerSecond = 0;
};

// One core's rate here and now: the path's whole trial, alone on this thread, on candidates from
// the top of the range down, for about a quarter of a second. The same span gives the rate of the
// time-stamp counter.
Calibration measureOneCore(const CheckPath& path, std::int64_t limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpan = std::chrono::milliseconds(250);
  const Clock::time_point start = Clock::now();
  const std::uint64_t startTicks = ticksNow();
  std::int64_t divisions = 0;
  std::int64_t candidate = limit - 1;
  Clock::time_point now = start;
  while (now - start < kSpan) {
    if (candidate < 2) {
      candidate = limit - 1;
    }
    if (candidate >= 2) {
      divisions += divisionsMade(candidate, path.firstDivisor(candidate));
      --candidate;
    }
    now = Clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  return {.divisionsPerSecond = static_cast<double>(divisions) / seconds,
          .ticksPerSecond = static_cast<double>(ticksNow() - startTicks) / seconds};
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

// One search, recorded and verified. Its output goes to `out`.
RunFigures runOnce(const SearchSettings& settings, const CheckPath& path, TaskPool& pool,
                   OutputWriter& out, const Calibration& calibration, std::size_t processors) {
  const TrialDivision trial(path);
  SearchRecorder recorder(pool.workerCount() + 1,
                          static_cast<std::uint64_t>(calibration.ticksPerSecond * 50e-6));
  runningRecorder.store(&recorder);
  if (interruptedBy != 0) {
    recorder.stopRequested.store(true);
  }
  const double cpuBefore = cpuSecondsSoFar();
  const auto startedAt = std::chrono::steady_clock::now();
  const SearchTotals totals = searchPrimes(settings, trial, pool, out, &recorder);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - startedAt;
  runningRecorder.store(nullptr);

  RunFigures run;
  run.wallSeconds = wall.count();
  run.cpuSeconds = cpuSecondsSoFar() - cpuBefore;
  run.candidates = totals.candidates;
  run.primes = totals.primes;
  run.divisions = trial.divisions();
  run.divisionsPerSecond = static_cast<double>(run.divisions) / run.wallSeconds;
  run.efficiency =
      run.divisionsPerSecond / (static_cast<double>(processors) * calibration.divisionsPerSecond);
  for (const ThreadRecord& thread : recorder.threads()) {
    run.threads.push_back(
        {.checks = thread.checks,
         .divisions = thread.divisions,
         .busySeconds = static_cast<double>(thread.busyTicks) / calibration.ticksPerSecond});
  }
  run.checkSeconds = percentilesOf(recorder.checkTicks(), calibration.ticksPerSecond);
  run.channelWaitSeconds = percentilesOf(recorder.channelWaitTicks(), calibration.ticksPerSecond);
  run.drains = recorder.drains();
  run.longestPollGapSeconds =
      static_cast<double>(recorder.longestPollGapTicks()) / calibration.ticksPerSecond;
  run.pollGapsOver50us = recorder.longPollGaps();
  run.reached = totals.reached;
  run.interrupted = totals.reached < settings.limit;
  // An interrupted search took every check it started, so its list is checked up to where it
  // stopped handing out.
  run.verdict = verifyPrimeList(recorder.primes->mutableRuns(), totals.reached);
  return run;
}

int writeBytes(std::string_view text) {
  OutputWriter out(STDOUT_FILENO);
  out.write(text);
  if (out.firstError() != 0) {
    complain(kProgram,
             std::string("error writing to standard output: ") + std::strerror(out.firstError()));
    return 1;
  }
  return 0;
}

int runBench(const BenchOptions& options) {
  const CheckPath* path = options.path.empty() ? &bestCheckPath() : findCheckPath(options.path);
  SearchSettings settings = kStandardSearch;
  settings.limit = options.limit;
  const std::size_t workersAsked = options.workers.value_or(defaultWorkerCount(settings));

  std::FILE* json = nullptr;
  if (!options.jsonPath.empty()) {
    json = std::fopen(options.jsonPath.c_str(), "w");
    if (json == nullptr) {
      complain(kProgram, fmt::format("cannot write the report to '{}': {}", options.jsonPath,
                                     std::strerror(errno)));
      return 2;
    }
  }

  BenchReport report;
  report.context = describeMachine();
  report.path = std::string(path->name);
  report.pathReason =
      options.path.empty() ? "the best this processor supports" : "forced by --path";
  report.limit = settings.limit;
  report.taskLimit = settings.taskLimit;
  report.progressInterval = settings.progressInterval;
  report.repetitions = options.repetitions;

  const Calibration calibration = measureOneCore(*path, settings.limit);
  report.oneCoreDivisionsPerSecond = calibration.divisionsPerSecond;

  struct sigaction interrupt {};
  interrupt.sa_handler = onInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);

  OutputWriter out(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  OutputWriter discarded(devNull);
  {
    preferShortTimeSlices();  // the driver's thread: the checks wait for it
    TaskPool pool(workersAsked);
    if (!reportWorkerStart(kProgram, pool, workersAsked)) {
      return 1;
    }
    report.workers = pool.workerCount();
    for (std::int64_t repetition = 0; repetition < options.repetitions && interruptedBy == 0;
         ++repetition) {
      // Standard output carries one search's output, the first's.
      OutputWriter& runOut = repetition == 0 && !options.quiet ? out : discarded;
      report.runs.push_back(
          runOnce(settings, *path, pool, runOut, calibration, report.context.processorsAllowed));
    }
  }
  close(devNull);
  report.interruptedBy = interruptedBy;

  if (options.stats) {
    writeStatsLines(stderr, report);
  } else {
    writeHumanReport(stderr, report);
  }
  if (json != nullptr) {
    const std::string text = toJson(report).dump(2) + "\n";
    const bool written = std::fputs(text.c_str(), json) >= 0;
    if (std::fclose(json) != 0 || !written) {
      complain(kProgram, fmt::format("error writing the report to '{}'", options.jsonPath));
      return 1;
    }
  }
  if (out.firstError() != 0) {
    complain(kProgram,
             std::string("error writing to standard output: ") + std::strerror(out.firstError()));
    return 1;
  }
  if (report.interruptedBy != 0) {
    return 128 + report.interruptedBy;
  }
  return report.passed() ? 0 : kStatusFailedVerdict;
}

std::string pathNames() {
  std::string names;
  for (const CheckPath& path : checkPaths()) {
    names += (names.empty() ? "" : ", ") + std::string(path.name);
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  CLI::App app(
      "Runs the primesearch search over the candidates from 2 up to, not including, the limit, "
      "and\n"
      "prints to standard output exactly what primesearch prints for that limit: a line with the\n"
      "candidate reached each time another 10,000 primes have been collected, then every prime\n"
      "found, in order of receipt, on one line. Every run's list is checked against a sieve, and "
      "a\n"
      "report of the machine, the runs and the verdict goes to standard error.\n\n"
      "Exit status: 0 passed, 1 a write failed or no worker could start, 2 a usage error,\n"
      "3 a run's list failed the check, 128 + N interrupted by signal N (SIGINT, SIGTERM).",
      std::string(kProgram));
  app.option_defaults()->always_capture_default();
  app.add_option("--limit", options.limit, "end of the range, from 2 to 2147483648")
      ->check(CLI::Range(std::int64_t{2}, kLargestLimit));
  app.add_option("--path", options.path,
                 "trial-division path: " + pathNames() +
                     " (the plain reference loop); default: the best this processor supports")
      ->check([](const std::string& name) -> std::string {
        const CheckPath* path = findCheckPath(name);
        if (path == nullptr) {
          return "unknown path '" + name + "' (paths: " + pathNames() + ")";
        }
        return path->isSupported() ? "" : "path '" + name + "' is not supported by this processor";
      });
  app.add_option("--workers", options.workers,
                 "worker threads beside the driver's, which runs checks too, from 0 to 1024; "
                 "default: one fewer than the processors it may run on, at most 19")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1024}));
  app.add_option("--repetitions", options.repetitions,
                 "searches in a row; the report gives each and their spread")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1'000'000}));
  app.add_flag("--quiet", options.quiet, "write no search output (the search is still checked)");
  app.add_flag("--stats", options.stats,
               "name: value lines on standard error in place of the report");
  app.add_option("--json", options.jsonPath, "also write the whole report as JSON to FILE")
      ->type_name("FILE")
      ->check([](const std::string& file) -> std::string {
        return file == "-" ? "standard output carries the search's output; give a file" : "";
      });
  app.set_version_flag("--version", versionLine());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return writeBytes(app.help());
  } catch (const CLI::CallForVersion&) {
    return writeBytes(versionLine() + "\n");
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    complain(kProgram, message + " (see --help)");
    return 2;
  }
  return runBench(options);
}
