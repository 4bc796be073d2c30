#pragma once

#include <string_view>

#include "measure/verdict.hpp"

namespace primesearch::bench {

// The name every message of primesearch-bench starts with, and its exit statuses beyond 0 (passed),
// 1 (a write failed or no worker could start), 2 (a usage error) and 128 + N (signal N).
inline constexpr std::string_view kProgram = "primesearch-bench";
using measure::kStatusFailedVerdict;
// The run passed, but it is significantly slower than its --baseline.
inline constexpr int kStatusSlowerThanBaseline = 4;

}  // namespace primesearch::bench
