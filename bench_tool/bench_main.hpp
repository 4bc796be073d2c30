#pragma once

#include <optional>

#include "bench_tool/options.hpp"

namespace primesearch::bench {

// The whole of primesearch-bench, from its command line to its exit status.
int benchMain(int argc, char** argv);

// Reads primesearch-bench's command line (compare's apart) into `options`, with every check that
// needs no search. Returns the exit status when the program ends here: after --help or --version,
// or after a usage error said on standard error (2).
std::optional<int> readBenchCommandLine(int argc, char** argv, BenchOptions& options);

}  // namespace primesearch::bench
