#pragma once

// The forms of a comparison, each from its one record.

#include <cstdio>
#include <string>

#include "bench_tool/compare/comparison.hpp"

namespace primesearch::bench {

enum class CompareFormat { kText, kMarkdown, kCsv };

// The comparison in the format; CSV holds the table alone, its differences and notes go to
// `notes` (standard error) so that the file stays one table.
void writeComparison(std::FILE* to, std::FILE* notes, const Comparison& comparison,
                     CompareFormat format);

// The comparison in its text form, for the end of a run's report.
std::string comparisonText(const Comparison& comparison);

// The exit status of a comparison's outcome: 0, kStatusRegression or kStatusCannotJudge.
int comparisonStatus(const Comparison& comparison);

}  // namespace primesearch::bench
