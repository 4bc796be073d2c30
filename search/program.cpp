#include "search/program.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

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

// The driver polls without pause; where it shares a processor with workers, its polls must not take
// the processor's time from their checks. At the lowest priority, the scheduler runs it mostly when
// a worker has nothing to do, which is when there are results for it to take. Workers started
// before this keep the normal priority.
void lowerThisThreadsPriority() noexcept {
  constexpr int kLowestPriority = 19;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestPriority);
}

}  // namespace

std::size_t defaultWorkerCount(const SearchSettings& settings) noexcept {
  // The driver polls without pause, so it takes a processor of its own where that leaves enough
  // for the checks: measured on 2 processors, two workers beside the driver finished a search in
  // 54% of the time one did; on 4 the two counts tied, and on 8 and 15 one fewer worker than
  // processors was 3% and 11% faster.
  const std::size_t processors = availableProcessors();
  const std::size_t workers = processors <= 2 ? processors : processors - 1;
  return std::min(workers, static_cast<std::size_t>(settings.taskLimit));
}

int runSearchProgram(std::string_view programName, const ProgramOptions& options) {
  const CheckPath& path = options.path != nullptr ? *options.path : bestCheckPath();
  const std::size_t workers =
      options.workers != 0 ? options.workers : defaultWorkerCount(options.settings);

  const auto startedAt = std::chrono::steady_clock::now();
  const TrialDivision trial(path.firstDivisor);
  OutputWriter out(STDOUT_FILENO);
  SearchTotals totals{};
  {
    TaskPool pool(workers);
    lowerThisThreadsPriority();
    totals = searchPrimes(options.settings, trial, pool, out);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - startedAt;

  if (options.stats) {
    const std::int64_t divisions = trial.divisions();
    std::fprintf(stderr,
                 "path: %.*s\nworkers: %zu\nwall_seconds: %.3f\ncpu_seconds: %.3f\n"
                 "candidates: %lld\nprimes: %lld\ndivisions: %lld\ndivisions_per_second: %.4g\n",
                 static_cast<int>(path.name.size()), path.name.data(), workers, wall.count(),
                 cpuSecondsSoFar(), static_cast<long long>(totals.candidates),
                 static_cast<long long>(totals.primes), static_cast<long long>(divisions),
                 static_cast<double>(divisions) / wall.count());
  }
  if (out.firstError() != 0) {
    std::fprintf(stderr, "%.*s: error writing to standard output: %s\n",
                 static_cast<int>(programName.size()), programName.data(),
                 std::strerror(out.firstError()));
    return 1;
  }
  return 0;
}

}  // namespace primesearch
