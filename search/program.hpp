#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

struct ProgramOptions {
  SearchSettings settings = kStandardSearch;
  const CheckPath* path = nullptr;     // nullptr: the best path this processor supports
  std::optional<std::size_t> workers;  // none: defaultWorkerCount(settings)
  bool stats = false;                  // write `name: value` figures to standard error at the end
};

// The worker count used when none is asked for: one per processor this process may run on beyond
// the driver's own, at most one fewer than the task limit.
std::size_t defaultWorkerCount(const SearchSettings& settings) noexcept;

// Runs one search with its output on standard output and returns the process's exit status: 0, or 1
// after a line on standard error when a write to standard output failed or no worker asked for
// could be started. When only some could, a line on standard error says so and the search runs
// on those.
int runSearchProgram(std::string_view programName, const ProgramOptions& options);

}  // namespace primesearch
