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

}  // namespace

std::size_t defaultWorkerCount(const SearchSettings& settings) noexcept {
  return std::min(availableProcessors(), static_cast<std::size_t>(settings.taskLimit));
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
