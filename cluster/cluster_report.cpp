#include "cluster/cluster_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "machine/version.hpp"
#include "measure/verdict.hpp"
#include "report/report_keys.hpp"
#include "report/run_identity.hpp"

namespace primesearch::cluster {

using namespace primesearch::measure;
using nlohmann::json;
namespace keys = primesearch::measure::report_keys;

namespace {

constexpr std::string_view kProgram = "primesearch-mpi";

// A figure that could not be computed (no time taken, no rate measured) is null, never NaN.
json figure(double value) { return std::isfinite(value) && value > 0 ? json(value) : json(); }

std::string runVerdict(const JobRun& run) {
  if (!run.checked) {
    return fmt::format("interrupted at {}, not checked", run.passedByEveryRank);
  }
  return verdictSummary(run.verdict);
}

json rankJson(std::size_t rank, const RankFigures& figures) {
  return {
      {"rank", rank},
      {keys::kHost, figures.host},
      {keys::kProcessorsUsable, figures.processorsUsable},
      {keys::kWorkersBesideDriver, figures.workersBesideDriver},
      {keys::kThreadsDividing, figures.threadsDividing()},
      {keys::kWallSeconds, figures.wallSeconds},
      {"candidates", figures.candidates},
      {"primes", figures.primes},
      {keys::kDivisions, figures.divisions},
      {keys::kDivisionsPerSecond, figure(figures.divisionsPerSecond())},
      {keys::kOneCore, {{keys::kDivisionsPerSecond, figure(figures.oneCoreDivisionsPerSecond)}}},
      {keys::kEfficiencyFraction, figure(figures.efficiencyFraction())},
      {"reached", figures.reached}};
}

}  // namespace

bool ClusterReport::passed() const {
  return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const JobRun& run) {
    return run.checked && run.verdict.passed();
  });
}

void writeHumanReport(std::FILE* to, const ClusterReport& report) {
  const MachineContext& context = report.context;
  fmt::print(to, "{} ({}, {}) on {} ranks\nlimit {}, path {} ({}), blocks of {}\n",
             versionLine(kProgram), context.compiler, context.buildType, report.ranks, report.limit,
             report.path, report.pathReason, report.blockSize);
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const JobRun& run = report.runs[index];
    fmt::print(to, "\nRun {}:\n    {:>4}  {:<20} {:>10} {:>8} {:>9} {:>13} {:>11}\n", index + 1,
               "rank", "host", "processors", "threads", "wall (s)", "divisions/s", "efficiency");
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      const RankFigures& figures = run.figures.ranks[rank];
      fmt::print(to, "    {:>4}  {:<20} {:>10} {:>8} {:>9.3f} {:>13.4g} {:>10.1f}%\n", rank,
                 figures.host, figures.processorsUsable, figures.threadsDividing(),
                 figures.wallSeconds, figures.divisionsPerSecond(),
                 100 * figures.efficiencyFraction());
    }
    fmt::print(to, "    whole: {:.3f} s, {:.4g} divisions/s, imbalance {:.3f}, {}\n",
               run.figures.wallSeconds, run.figures.divisionsPerSecond, run.figures.imbalance,
               runVerdict(run));
    if (run.checked && !run.verdict.passed()) {
      fmt::print(to, "    {}\n", verdictDetail(run.verdict));
    }
    if (run.resumed) {
      fmt::print(to,
                 "    resumed at candidate {} after {} primes and {} progress lines saved by {} "
                 "earlier job{}; the figures are this job's part\n",
                 run.resumed->from, run.resumed->primes, run.resumed->progressLines,
                 run.resumed->earlierJobs, run.resumed->earlierJobs == 1 ? "" : "s");
    }
    if (run.primesBeyond > 0) {
      fmt::print(to, "    {} primes found beyond {} by ranks ahead of the others are not listed\n",
                 run.primesBeyond, run.passedByEveryRank);
    }
  }
  fmt::print(
      to,
      "\n    threads: those dividing, the driver and its workers on the rank, at most its "
      "processors;\n    efficiency: divisions/s over (threads dividing x one core's rate)\n");
  if (report.interruptedBy != 0) {
    fmt::print(to,
               "\nVerdict: interrupted by signal {}: the list holds the primes the ranks found "
               "below where every rank had reached, not checked by the sieve\n",
               report.interruptedBy);
    return;
  }
  fmt::print(to, "\n{}\n", verdictLine(report.passed(), ", from every rank"));
}

void writeStatsLines(std::FILE* to, const ClusterReport& report) {
  if (report.runs.empty()) {
    return;
  }
  const JobFigures& first = report.runs.front().figures;
  fmt::print(to, "ranks: {}\npath: {}\nwall_seconds: {:.3f}\ndivisions_per_second: {:.4g}\n",
             first.ranks.size(), report.path, first.wallSeconds, first.divisionsPerSecond);
  fmt::print(to, "imbalance: {:.4f}\n", first.imbalance);
  if (const std::optional<ResumedJob>& resumed = report.runs.front().resumed) {
    fmt::print(to, "resumed_from: {}\nresumed_primes: {}\nresumed_progress_lines: {}\n",
               resumed->from, resumed->primes, resumed->progressLines);
  }
  for (std::size_t rank = 0; rank < first.ranks.size(); ++rank) {
    const RankFigures& figures = first.ranks[rank];
    fmt::print(to,
               "rank_{0}_host: {1}\nrank_{0}_workers: {2}\nrank_{0}_threads_dividing: {3}\n"
               "rank_{0}_wall_seconds: {4:.3f}\nrank_{0}_divisions: {5}\n"
               "rank_{0}_efficiency: {6:.4f}\n",
               rank, figures.host, figures.workersBesideDriver, figures.threadsDividing(),
               figures.wallSeconds, figures.divisions, figures.efficiencyFraction());
  }
  fmt::print(to, "verdict: {}\n",
             report.interruptedBy != 0 ? "not checked" : verdictWord(report.passed()));
  if (report.interruptedBy != 0) {
    fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
  }
}

json toJson(const ClusterReport& report) {
  json runs = json::array();
  for (const JobRun& run : report.runs) {
    json ranks = json::array();
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      ranks.push_back(rankJson(rank, run.figures.ranks[rank]));
    }
    json entry = {{"ranks", ranks},
                  {keys::kWallSeconds, run.figures.wallSeconds},
                  {keys::kDivisions, run.figures.divisions},
                  {keys::kDivisionsPerSecond, figure(run.figures.divisionsPerSecond)},
                  {"imbalance", figure(run.figures.imbalance)},
                  {"passed_by_every_rank", run.passedByEveryRank},
                  {"primes_beyond", run.primesBeyond},
                  {"resumed", run.resumed ? json{{"from", run.resumed->from},
                                                 {"primes", run.resumed->primes},
                                                 {"progress_lines", run.resumed->progressLines},
                                                 {"earlier_runs", run.resumed->earlierJobs}}
                                          : json()},
                  {keys::kInterrupted, !run.checked},
                  {keys::kVerdict, run.checked ? json(verdictWord(run.verdict.passed())) : json()}};
    if (run.checked) {
      entry["verification"] = verificationJson(run.verdict);
    }
    runs.push_back(entry);
  }
  json document = reportHeader(kProgram, report.identity);
  document[keys::kContext] =
      reportContext(report.context, report.identity, report.path, report.pathReason);
  document[keys::kSettings] = {{keys::kLimit, report.limit},
                               {keys::kTaskLimit, report.taskLimit},
                               {"block_size", report.blockSize},
                               {keys::kRepetitions, report.repetitions},
                               {"ranks", report.ranks}};
  document[keys::kRuns] = runs;
  document[keys::kInterrupted] = report.interruptedBy != 0;
  document[keys::kVerdict] =
      report.interruptedBy != 0 ? json() : json(verdictWord(report.passed()));
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::cluster
