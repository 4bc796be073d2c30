/*
 * Judges a whole report and gathers one figure of its runs into a spread.
 */
#include "bench_tool/report.hpp"

#include <algorithm>

namespace primesearch::bench {

using namespace primesearch::measure;

bool BenchReport::passed() const {
  // The check for no runs is needed because all_of is true of an empty list.
  return !runs.empty() && writeErrors.empty() &&
         std::all_of(runs.begin(), runs.end(),
                     [](const RunFigures& run) { return run.verdict.passed(); });
}

Spread spreadOfRuns(const BenchReport& report, double RunFigures::*figure) {
  std::vector<double> values;
  for (const RunFigures& run : report.runs) {
    values.push_back(run.*figure);
  }
  return spreadOf(values);
}

}  // namespace primesearch::bench
