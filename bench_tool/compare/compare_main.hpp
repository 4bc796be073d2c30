#pragma once

// primesearch-bench compare: its command line, from the reports (or the two programs it runs in
// turn) to the exit status.

#include <CLI/CLI.hpp>
#include <string>

namespace primesearch::bench {

// --threshold PCT: the least change in percent that counts, from 0 to 1000.
CLI::Option* addThresholdOption(CLI::App& app, double& percent, const std::string& description);

// The statuses of `compare` beside those it shares with a run (bench_program.hpp): a standard
// output that could not be written, and what cannot be set side by side at all.
inline constexpr int kStatusWriteFailed = 1;
inline constexpr int kStatusCannotCompare = 2;

// primesearch-bench compare OLD.json [OLD2.json... --] NEW.json [NEW2.json...] [OPTIONS], or
// primesearch-bench compare --run OLD_PROGRAM NEW_PROGRAM [BENCH OPTIONS] [OPTIONS]:
// `argv[0]` is "compare".
int compareMain(int argc, char** argv);

}  // namespace primesearch::bench
