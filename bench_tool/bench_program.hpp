#pragma once

#include <string_view>

#include "measure/verdict.hpp"

namespace primesearch::bench {

// The name every message of primesearch-bench starts with, and its exit statuses beyond 0 (passed,
// no significant regression), 1 (a write failed, no worker could start, memory ran out), 2 (a usage
// error, a file that is not a report, reports that cannot be set side by side) and 128 + N
// (signal N). A run with --baseline and `compare` share them: each status means one thing in both.
inline constexpr std::string_view kProgram = "primesearch-bench";
using measure::kStatusFailedVerdict;
// Significantly slower than the baseline, or than the old side of a comparison.
inline constexpr int kStatusRegression = 4;
// Nothing could be concluded: too few runs, none complete, another machine. Never 0, so that a gate
// does not pass on a comparison that judged nothing.
inline constexpr int kStatusCannotJudge = 5;

}  // namespace primesearch::bench
