// What recording a search costs: the same search, with the real check, with and without the
// recorder that primesearch-bench gives it. Run it pinned to see the cost on one processor too:
//   taskset -c 0 build/dev/bench/recording_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "concurrency/task_pool.hpp"
#include "measure/search_recorder.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;

void search(benchmark::State& state) {
  const bool recorded = state.range(1) != 0;
  SearchSettings settings = kStandardSearch;
  settings.limit = state.range(0);
  TaskPool pool(defaultWorkerCount());
  const int devNull = open("/dev/null", O_WRONLY);
  OutputWriter out(devNull);
  for (auto _ : state) {
    const TrialDivision trial(bestCheckPath());
    std::unique_ptr<measure::SearchRecorder> recorder;
    if (recorded) {
      recorder = std::make_unique<measure::SearchRecorder>(pool.workerCount() + 1, 100'000);
    }
    searchPrimes(settings, trial, pool, out, recorder.get());
  }
  close(devNull);
  state.counters["workers"] = static_cast<double>(pool.workerCount());
}

// Alternating, so that a drift of the machine's speed touches both alike.
BENCHMARK(search)
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->ArgNames({"limit", "recorded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
