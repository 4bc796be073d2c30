#pragma once

// One pass of a run: one search, its threads placed and recorded, stopped by a signal or by the
// soak's end, then its figures and the sieve's check of its list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "bench_tool/progress.hpp"
#include "bench_tool/reports/report.hpp"
#include "bench_tool/thread_placement.hpp"
#include "concurrency/cpu_quota.hpp"
#include "concurrency/task_pool.hpp"
#include "measure/one_core_rate.hpp"
#include "search/output.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

class Checkpointing;

using PassClock = std::chrono::steady_clock;

// What every pass of a run shares.
struct PassSetup {
  SearchSettings settings;
  const CheckPath& path;
  TaskPool& pool;
  ThreadPlacement& placement;
  const measure::Calibration& calibration;
  // The most threads that divide at once: the processors usable, or a sweep's count of threads.
  std::size_t threadsDividingAtMost = 1;
  const std::optional<CpuQuota>& quota;
  ProgressMode progress = ProgressMode::kNever;
};

// What a soak's pass does beyond a search: it checks each check's verdict, when asked, and ends
// at the soak's end, as a signal ends a search.
struct SoakPass {
  std::span<const std::uint64_t> primeBits;  // empty: verdicts not checked
  bool stopOnError = false;
  std::optional<PassClock::time_point> end;
  SoakStatus status;
  SoakFigures* figures = nullptr;
};

// The divisions of every pass so far, the one in progress included: the timeline's rate.
class DivisionsSoFar {
 public:
  void starting(const TrialDivision& trial);
  void ended();
  std::int64_t operator()() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t finished_ = 0;
  const TrialDivision* current_ = nullptr;
};

// What a pass of a soak or of a saved run takes part in; each is absent from a plain pass.
struct PassCompanions {
  SoakPass* soak = nullptr;
  DivisionsSoFar* divisionsSoFar = nullptr;
  Checkpointing* checkpointing = nullptr;
};

// One search, its output to `out`, recorded and verified.
RunFigures runPass(const PassSetup& setup, OutputWriter& out, const PassCompanions& with = {});

}  // namespace primesearch::bench
