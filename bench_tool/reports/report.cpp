/*
 * Keeps the totals of a BenchReport and derives figures from them. addRun takes in one finished
 * run at a time; passed() and spreadOfRuns then answer from what it gathered, so they hold only
 * for the runs added so far. The remaining functions work from their arguments alone.
 */
#include "bench_tool/reports/report.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace primesearch::bench {

using namespace primesearch::measure;

void BenchReport::addRun(RunFigures run) {
  ++runCount;
  // Counted before the run may be left out of the summary: a run cut short can still fail the
  // report.
  failedRuns += run.verdict.passed() ? 0 : 1;
  wallSecondsOfEveryRun += run.wallSeconds;
  // Only the last run can be cut short; a lone one is still all there is to sum up.
  run.leftOutOfSummary = run.interrupted && wallSeconds.count() > 0;
  if (run.leftOutOfSummary) {
    ++runsLeftOut;
  } else {
    wallSeconds.add(run.wallSeconds);
    divisionsPerSecond.add(run.divisionsPerSecond);
    efficiency.add(run.efficiency);
  }
  // The run is moved from here, so this has to stay the last use of it.
  if (runs.size() < kRunsListed) {
    runs.push_back(std::move(run));
  }
}

// A report without a single run does not pass.
bool BenchReport::passed() const {
  return runCount > 0 && failedRuns == 0 && writeErrors.empty() &&
         (!soak || soak->wrongVerdicts == 0);
}

Spread spreadOfRuns(const BenchReport& report, double RunFigures::*figure) {
  if (figure == &RunFigures::wallSeconds) {
    return report.wallSeconds.spread();
  }
  if (figure == &RunFigures::divisionsPerSecond) {
    return report.divisionsPerSecond.spread();
  }
  if (figure == &RunFigures::efficiency) {
    return report.efficiency.spread();
  }
  std::vector<double> values;
  for (const RunFigures& run : report.runs) {
    if (!run.leftOutOfSummary) {
      values.push_back(run.*figure);
    }
  }
  return spreadOf(values);
}

// With divisions of 500, 300, 180 and 20, the last share is 0.02, under 0.25 x 0.25 = 0.0625, so
// that processor is marked barely exercised.
std::vector<ProcessorWork> processorWork(const SoakFigures& soak) {
  double total = 0;
  for (const auto& [processor, counts] : soak.byProcessor) {
    total += static_cast<double>(std::max<std::int64_t>(counts.divisions, 0));
  }
  std::vector<ProcessorWork> work;
  const double evenShare =
      soak.byProcessor.empty() ? 0 : 1.0 / static_cast<double>(soak.byProcessor.size());
  for (const auto& [processor, counts] : soak.byProcessor) {
    ProcessorWork row{.processor = processor, .counts = counts};
    // With no divisions at all, shares stay 0 and nothing is marked.
    if (total > 0) {
      row.share = static_cast<double>(std::max<std::int64_t>(counts.divisions, 0)) / total;
      row.barelyExercised = row.share < ProcessorWork::kBarelyExercised * evenShare;
    }
    work.push_back(row);
  }
  return work;
}

std::string countsPastProcessors(const std::vector<std::size_t>& threads, std::size_t processors) {
  std::string past;
  for (const std::size_t count : threads) {
    // A count equal to the processors still fits and is not listed.
    if (count > processors) {
      past += (past.empty() ? "" : ", ") + std::to_string(count);
    }
  }
  return past;
}

}  // namespace primesearch::bench
