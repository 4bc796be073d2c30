#pragma once

// primesearch-bench compare: its command line, from the two files to the exit status.

#include <CLI/CLI.hpp>
#include <string>

namespace primesearch::bench {

// --threshold PCT: the least change in percent that counts, from 0 to 1000.
CLI::Option* addThresholdOption(CLI::App& app, double& percent, const std::string& description);

// The exit statuses of `compare`.
inline constexpr int kStatusNoRegression = 0;
inline constexpr int kStatusRegression = 1;
inline constexpr int kStatusCannotCompare = 2;

// primesearch-bench compare OLD.json NEW.json [--threshold PCT] [--force] [--format FORMAT]:
// `argv[0]` is "compare".
int compareMain(int argc, char** argv);

}  // namespace primesearch::bench
