// What saving a search's state costs. `save`: one save of the primes below a limit, in an order of
// receipt like the search's, to a file in the working folder (the disk that holds it is part of the
// figure), to be set against the 5 minutes between two saves.
// `search`: the search saving its state every 100 ms against the same search that does not (each
// pause waits for the checks outstanding, then saves): the difference of the two medians over the
// pauses is the cost of one pause.
//   build/dev/bench/checkpoint_bench --benchmark_filter=save
//   build/dev/bench/checkpoint_bench --benchmark_filter=search

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "concurrency/task_pool.hpp"
#include "machine/cycle_clock.hpp"
#include "measure/search_recorder.hpp"
#include "measure/verifier.hpp"
#include "report/checkpoint.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;

const measure::CheckpointKey kKey{
    .limit = 50'000'000, .path = "avx2", .taskLimit = 20, .blockSize = 0, .version = "bench"};

// The primes below `end`, each run of 20 reversed, as checks that finish out of order give them.
std::vector<std::int64_t> primesInReceiptOrder(std::int64_t end) {
  const std::vector<std::uint64_t> bits = measure::primeBitsBelow(end);
  std::vector<std::int64_t> primes;
  for (std::int64_t n = 2; n < end; ++n) {
    const auto index = static_cast<std::uint64_t>(n);
    if (((bits[index / 64] >> (index % 64)) & 1U) != 0) {
      primes.push_back(n);
    }
  }
  for (std::size_t start = 0; start + 20 <= primes.size(); start += 20) {
    std::reverse(primes.begin() + static_cast<std::ptrdiff_t>(start),
                 primes.begin() + static_cast<std::ptrdiff_t>(start + 20));
  }
  return primes;
}

void save(benchmark::State& state) {
  const std::vector<std::int64_t> primes = primesInReceiptOrder(state.range(0));
  const std::vector<std::span<const std::int64_t>> runs = {primes};
  measure::CheckpointFigures figures;
  figures.next = state.range(0);
  figures.threads.resize(15);
  for (auto _ : state) {
    if (measure::saveCheckpoint("checkpoint_bench.state", kKey, figures, runs)) {
      state.SkipWithError("the save failed");
      break;
    }
  }
  const int fd = open("checkpoint_bench.state", O_RDONLY);
  const off_t bytes = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink("checkpoint_bench.state");
  state.counters["primes"] = static_cast<double>(primes.size());
  state.counters["bytes_per_prime"] =
      static_cast<double>(bytes) / static_cast<double>(primes.size());
}

BENCHMARK(save)
    ->Arg(50'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

class Saver final : public measure::PauseListener {
 public:
  AfterPause paused(const SearchPause& pause, bool /*stopping*/) override {
    ++pauses;
    measure::CheckpointFigures figures;
    figures.next = pause.next;
    (void)measure::saveCheckpoint("checkpoint_bench.search", kKey, figures, pause.primes.runs());
    return AfterPause::kGoOn;
  }
  std::int64_t pauses = 0;
};

void search(benchmark::State& state) {
  const bool saving = state.range(1) != 0;
  SearchSettings settings = kStandardSearch;
  settings.limit = state.range(0);
  TaskPool pool(defaultWorkerCount());
  const int devNull = open("/dev/null", O_WRONLY);
  OutputWriter out(devNull);
  // The cycle clock's rate, roughly: enough for an interval of about 100 ms.
  const std::uint64_t startTicks = measure::ticksNow();
  usleep(100'000);
  const std::uint64_t tenthOfSecond = measure::ticksNow() - startTicks;
  std::int64_t pauses = 0;
  for (auto _ : state) {
    const TrialDivision trial(bestCheckPath());
    measure::SearchRecorder recorder(pool.workerCount() + 1, 100'000);
    Saver saver;
    if (saving) {
      recorder.pauseEvery(tenthOfSecond, &saver);
    }
    searchPrimes(settings, trial, pool, out, &recorder);
    pauses += saver.pauses;
  }
  close(devNull);
  unlink("checkpoint_bench.search");
  state.counters["pauses"] =
      benchmark::Counter(static_cast<double>(pauses), benchmark::Counter::kAvgIterations);
}

// Alternating, so that a drift of the machine's speed touches both alike.
BENCHMARK(search)
    ->ArgsProduct({{3'000'000}, {0, 1}})
    ->ArgNames({"limit", "saving"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
