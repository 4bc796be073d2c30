// Candidates handed out and taken per second with an empty check, so that the figure is the cost
// of the concurrency alone: the search's driver on the task pool, the same hand-out on the pool
// without the driver's output, and the baseline of one std::thread per task. And the search's first
// million candidates with the best path's trial, the stretch where the driver's hand-out, not the
// workers, sets the pace on a machine of many processors.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "concurrency/backoff.hpp"
#include "concurrency/channel.hpp"
#include "concurrency/task_pool.hpp"
#include "search/check_prime.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;

constexpr std::int64_t kTaskLimit = THREADCOUNT;

// Decides at once: every candidate is "composite", so the list stays empty and nothing is printed.
bool noTrial(TrialState& state) noexcept {
  state.firstDivisor = 2;
  return true;
}

// Trials this short leave nothing to share: workers beyond one per check would only wait.
std::size_t defaultWorkers() {
  return std::min(defaultWorkerCount(), static_cast<std::size_t>(kTaskLimit - 1));
}

// The search's driver to state.range(0) with `trial`, on a pool of `workers`, its output thrown
// away.
void timeSearch(benchmark::State& state, const TrialDivision& trial, std::size_t workers) {
  const std::int64_t limit = state.range(0);
  TaskPool pool(workers);
  const int devNull = open("/dev/null", O_WRONLY);
  OutputWriter out(devNull);
  for (auto _ : state) {
    searchPrimes({.limit = limit,
                  .taskLimit = kTaskLimit,
                  .progressInterval = 10'000,
                  .reservedEntries = 80'000},
                 trial, pool, out);
  }
  close(devNull);
  state.SetItemsProcessed(state.iterations() * (limit - 2));
  state.counters["workers"] = static_cast<double>(pool.workerCount());
}

void searchDriver(benchmark::State& state) {
  const TrialDivision trial(&noTrial);
  timeSearch(state, trial, defaultWorkers());
}

void driverBoundSearch(benchmark::State& state) {
  const TrialDivision trial(bestCheckPath());
  timeSearch(state, trial, defaultWorkerCount());
  state.SetLabel(std::string(bestCheckPath().name));
}

// The driver's hand-out and take, with `startTask` starting each check.
template <typename StartTask>
void handOut(std::int64_t candidates, TaskPool& pool, StartTask startTask) {
  const TrialDivision trial(&noTrial);
  Channel chani(kTaskLimit);
  std::int64_t sent = 0;
  std::int64_t received = 0;
  Backoff backoff;
  while (received < candidates) {
    if (sent < candidates && sent - received < kTaskLimit) {
      startTask(checkPrime(sent + 2, chani, trial, pool));
      ++sent;
      continue;
    }
    bool tookAny = false;
    while (chani.tryReceive()) {
      ++received;
      tookAny = true;
    }
    if (tookAny) {
      backoff.reset();
    } else {
      backoff.relax();
    }
  }
}

void poolHandOut(benchmark::State& state) {
  TaskPool pool(state.range(1) != 0 ? static_cast<std::size_t>(state.range(1)) : defaultWorkers());
  for (auto _ : state) {
    handOut(state.range(0), pool, [&pool](DetachedTask task) { pool.start(std::move(task)); });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void threadPerTaskHandOut(benchmark::State& state) {
  TaskPool noPool(0);  // the empty check finishes in its first slice, on its own thread
  for (auto _ : state) {
    handOut(state.range(0), noPool, [](DetachedTask task) {
      std::thread([frame = task.release()] { frame.resume(); }).detach();
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(searchDriver)->Arg(300'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(driverBoundSearch)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(poolHandOut)
    ->ArgsProduct({{1'000'000}, {1, 2, 4, 8, 14, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(threadPerTaskHandOut)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
