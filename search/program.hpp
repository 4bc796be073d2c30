#pragma once

#include <cstddef>
#include <string_view>

#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

struct ProgramOptions {
  SearchSettings settings = kStandardSearch;
  const CheckPath* path = nullptr;  // nullptr: the best path this processor supports
  std::size_t workers = 0;          // 0: defaultWorkerCount(settings)
  bool stats = false;               // write `name: value` figures to standard error at the end
};

// The worker count used when none is asked for: about one per processor this process may run on,
// at most the task limit.
std::size_t defaultWorkerCount(const SearchSettings& settings) noexcept;

// Runs one search with its output on standard output and returns the process's exit status: 0, or 1
// after a line on standard error when a write to standard output failed.
int runSearchProgram(std::string_view programName, const ProgramOptions& options);

}  // namespace primesearch
