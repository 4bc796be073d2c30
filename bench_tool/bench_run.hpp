#pragma once

#include <string_view>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/options.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

// Measures the machine with the search as `options` asks, on `path` (chosen for `pathReason`), and
// writes the report; returns the exit status.
int runBench(const BenchOptions& options, const CheckPath& path, std::string_view pathReason);

}  // namespace primesearch::bench
