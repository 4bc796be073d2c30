// What a timeline's sample costs: one reading of every source for every usable processor, the
// work the sampler's thread does once an interval. At the default interval of 10 s, a sample
// that takes t seconds costs the search t / 10 of one processor at most:
//   build/dev/bench/timeline_bench

#include <benchmark/benchmark.h>

#include "concurrency/cpu_quota.hpp"
#include "machine/timeline.hpp"

namespace {

using namespace primesearch;

void readEverySource(benchmark::State& state) {
  const std::vector<int> processors = measure::processorsOfThisProcess();
  const measure::SystemRoot root;
  const std::optional<CpuQuota> quota = readCpuQuota();
  for (auto _ : state) {
    benchmark::DoNotOptimize(measure::readSystem(
        root, processors, quota ? std::optional(quota->statFile) : std::nullopt));
  }
  state.counters["processors"] = static_cast<double>(processors.size());
}
BENCHMARK(readEverySource)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
