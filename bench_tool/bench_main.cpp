// primesearch-bench: the search of primesearch at any limit, for measuring machines. Standard
// output is byte for byte what primesearch would print for that limit; the report goes to standard
// error and, on request, to a JSON file. Every run's list is checked by a sieve.

#include <optional>
#include <string_view>

#include "bench_tool/bench_command_line.hpp"
#include "bench_tool/bench_run.hpp"
#include "bench_tool/compare.hpp"
#include "search/trial_division.hpp"

using namespace primesearch;
using namespace primesearch::bench;

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "compare") {
    return compareMain(argc - 1, argv + 1);
  }
  BenchOptions options;
  if (const std::optional<int> status = readBenchCommandLine(argc, argv, options)) {
    return *status;
  }
  if (options.path.empty()) {
    return runBench(options, bestCheckPath(), "the best this processor supports");
  }
  return runBench(options, *findCheckPath(options.path), "forced by --path");
}
