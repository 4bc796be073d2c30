#pragma once

// The command-line pieces that primesearch-bench and primesearch-mpi share.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace primesearch::measure {

// Where the options of the search that both programs take are stored.
struct SearchOptionTargets {
  std::int64_t& limit;
  std::string& path;  // empty: the best path this processor supports
  std::optional<std::size_t>& workers;
  std::int64_t& repetitions;
  bool& quiet;
  bool& stats;
  std::string& jsonPath;
};

// --limit, --path, --workers, --repetitions, --quiet, --stats, --json and --version.
void addSearchOptions(CLI::App& app, const SearchOptionTargets& targets,
                      const std::string& version);

// Parses the command line. Returns the exit status when the program ends here: after --help or
// --version, written to standard output (a failed write gives 1), or after one line on standard
// error for a usage error (2). `speaks`: whether this process writes those (one rank of several
// need not).
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, std::string_view program,
                                    const std::string& version, bool speaks = true);

}  // namespace primesearch::measure
