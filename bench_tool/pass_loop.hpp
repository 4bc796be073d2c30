#pragma once

// The passes of a run: its repetitions, or a soak's passes until its time is up, going on from a
// saved state; or a sweep's repetitions at each count of threads.

#include <functional>

#include "bench_tool/checkpointing.hpp"
#include "bench_tool/options.hpp"
#include "bench_tool/reports/report.hpp"
#include "measure/one_core_rate.hpp"
#include "search/output.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

// Where the passes write: the first pass's search output goes to `out`, every other's to
// `discarded`; `searchStarting` is called once, when the workers have started and the first pass
// is about to (the report's head goes out then).
struct PassOutputs {
  OutputWriter& out;
  OutputWriter& discarded;
  std::function<void()> searchStarting;
};

// The passes `options` asks for, not a sweep, on `path`, each added to `report`; with
// `checkpointing`, saved and resumed. Returns the exit status when the run cannot go on (1: no
// worker started, or no memory for the list), else 0.
int runPasses(const BenchOptions& options, const SearchSettings& settings, const CheckPath& path,
              const measure::Calibration& calibration, PassOutputs outputs,
              Checkpointing* checkpointing, BenchReport& report);

// The sweep `options` asks for, each count of threads `repetitions` times with no search output;
// returns 1 when the workers of a count could not start, else 0.
int runSweep(const BenchOptions& options, const SearchSettings& settings, const CheckPath& path,
             const measure::Calibration& calibration, OutputWriter& discarded, BenchReport& report);

}  // namespace primesearch::bench
