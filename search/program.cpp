#include "search/program.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "concurrency/task_pool.hpp"
#include "search/output.hpp"

namespace primesearch {

namespace {

double cpuSecondsSoFar() noexcept {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

std::size_t defaultWorkerCount(const SearchSettings& settings) noexcept {
  // The driver's thread runs checks between its polls, so it is one of the processors that divide:
  // a worker for each of the others. More than one fewer than the task limit would leave threads
  // without a check.
  const std::size_t processors = availableProcessors();
  const auto mostUseful =
      static_cast<std::size_t>(std::max<std::int64_t>(settings.taskLimit - 1, 0));
  return std::min(processors - 1, mostUseful);
}

int runSearchProgram(std::string_view programName, const ProgramOptions& options) {
  const CheckPath& path = options.path != nullptr ? *options.path : bestCheckPath();
  const std::size_t workersAsked = options.workers.value_or(defaultWorkerCount(options.settings));
  auto complain = [programName](const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(programName.size()), programName.data(),
                 message.c_str());
  };

  const auto startedAt = std::chrono::steady_clock::now();
  const TrialDivision trial(path);
  OutputWriter out(STDOUT_FILENO);
  PollGapMeter pollGaps;
  SearchTotals totals{};
  std::size_t workers = 0;
  {
    preferShortTimeSlices();  // the driver's thread: the checks wait for it
    TaskPool pool(workersAsked);
    workers = pool.workerCount();
    if (workers < workersAsked) {
      const std::string why = pool.startError().message();
      if (workers == 0) {
        complain("cannot start any worker thread: " + why);
        return 1;
      }
      complain("started only " + std::to_string(workers) + " of " + std::to_string(workersAsked) +
               " worker threads (" + why + "); searching with those");
    }
    totals = searchPrimes(options.settings, trial, pool, out, options.stats ? &pollGaps : nullptr);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - startedAt;

  if (options.stats) {
    const std::int64_t divisions = trial.divisions();
    std::fprintf(stderr,
                 "path: %.*s\nworkers: %zu\nwall_seconds: %.3f\ncpu_seconds: %.3f\n"
                 "candidates: %lld\nprimes: %lld\ndivisions: %lld\ndivisions_per_second: %.4g\n"
                 "longest_poll_gap_seconds: %.6f\n",
                 static_cast<int>(path.name.size()), path.name.data(), workers, wall.count(),
                 cpuSecondsSoFar(), static_cast<long long>(totals.candidates),
                 static_cast<long long>(totals.primes), static_cast<long long>(divisions),
                 static_cast<double>(divisions) / wall.count(), pollGaps.longestSeconds());
  }
  if (out.firstError() != 0) {
    complain(std::string("error writing to standard output: ") + std::strerror(out.firstError()));
    return 1;
  }
  return 0;
}

}  // namespace primesearch
