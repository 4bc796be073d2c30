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

constexpr const char* kBindingNames[] = {"held", "replaced", "kept"};

std::string_view bindingName(Binding binding) {
  return kBindingNames[static_cast<std::size_t>(binding)];
}

json rankJson(std::size_t rank, const RankFigures& figures) {
  json entry = {{"rank", rank},
                {keys::kHost, figures.host},
                {keys::kProcessorsUsable, figures.processorsUsable},
                {"processors_of_host", figures.hostProcessors},
                {"ranks_on_host", figures.ranksOnHost},
                {"processors_at_start", figures.processorsAtStart},
                {"binding", bindingName(figures.share().binding)},
                {keys::kWorkersBesideDriver, figures.workersBesideDriver},
                {keys::kThreadsDividing, figures.threadsDividing()},
                {keys::kWallSeconds, figures.wallSeconds},
                {"candidates", figures.candidates},
                {"primes", figures.primes},
                {keys::kDivisions, figures.divisions},
                {keys::kDivisionsPerSecond, figure(figures.divisionsPerSecond())},
                {keys::kEfficiencyFraction, figure(figures.efficiencyFraction())},
                {"reached", figures.reached}};
  if (rank == 0) {
    entry["collecting_seconds"] = figures.collectingSeconds;
  }
  return entry;
}

}  // namespace

bool ClusterReport::passed() const {
  return !runs.empty() && outputLost.empty() &&
         std::all_of(runs.begin(), runs.end(),
                     [](const JobRun& run) { return run.checked && run.verdict.passed(); });
}

void writeHumanReport(std::FILE* to, const ClusterReport& report) {
  const MachineContext& context = report.context;
  fmt::print(to, "{} ({}, {}) on {} ranks\nlimit {}, path {} ({}), blocks of {}\n",
             versionLine(kProgram), context.compiler, context.buildType, report.ranks, report.limit,
             report.path, report.pathReason, report.blockSize);
  fmt::print(to, "one core: {:.4g} divisions/s ({}), every rank's efficiency against it\n",
             report.oneCoreDivisionsPerSecond, report.oneCoreSource);
  for (const std::string& warning : report.warnings) {
    fmt::print(to, "warning: {}\n", warning);
  }
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const JobRun& run = report.runs[index];
    fmt::print(to, "\nRun {}:\n    {:>4}  {:<20} {:>10} {:>8} {:>9} {:>13} {:>11}\n", index + 1,
               "rank", "host", "processors", "threads", "wall (s)", "divisions/s", "efficiency");
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      const RankFigures& figures = run.figures.ranks[rank];
      fmt::print(to, "    {:>4}  {:<20} {:>10} {:>8} {:>9.3f} {:>13.4g} {:>10.1f}%\n", rank,
                 figures.host,
                 fmt::format("{} of {}", figures.processorsUsable, figures.hostProcessors),
                 figures.threadsDividing(), figures.wallSeconds, figures.divisionsPerSecond(),
                 100 * figures.efficiencyFraction());
    }
    fmt::print(to, "    whole: {:.3f} s, {:.4g} divisions/s, imbalance {:.3f}, {}\n",
               run.figures.wallSeconds, run.figures.divisionsPerSecond, run.figures.imbalance,
               runVerdict(run));
    if (!run.figures.ranks.empty() && run.figures.ranks.size() > 1) {
      const RankFigures& first = run.figures.ranks.front();
      fmt::print(to,
                 "    rank 0 collecting the other ranks' primes: {:.3f} s of its {:.3f} s, then "
                 "{:.3f} s until the other ranks' last batches came\n",
                 first.collectingSeconds, first.wallSeconds, run.lastBatchesSeconds);
    }
    if (run.checked) {
      fmt::print(to, "    checked by the sieve in {:.3f} s\n", run.verifySeconds);
    }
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
      "\n    processors: the rank's part of those that the ranks on its host may use together;\n"
      "    threads: those dividing, the driver and its workers on the rank, at most its "
      "processors;\n    efficiency: divisions/s over (threads dividing x one core's rate)\n");
  if (!report.outputLost.empty()) {
    fmt::print(to, "\n");
  }
  for (const std::string& lost : report.outputLost) {
    fmt::print(to, "Output lost: {}\n", lost);
  }
  if (report.interruptedBy != 0) {
    fmt::print(to,
               "\nVerdict: interrupted by signal {}: the list holds the primes the ranks found "
               "below where every rank had reached, not checked by the sieve\n",
               report.interruptedBy);
    return;
  }
  fmt::print(to, "\n{}{}\n", verdictLine(report.passed(), ", from every rank"),
             report.outputLost.empty() ? "" : " (output lost)");
}

void writeStatsLines(std::FILE* to, const ClusterReport& report) {
  if (report.runs.empty()) {
    return;
  }
  const JobFigures& first = report.runs.front().figures;
  fmt::print(to, "ranks: {}\npath: {}\nwall_seconds: {:.3f}\ndivisions_per_second: {:.4g}\n",
             first.ranks.size(), report.path, first.wallSeconds, first.divisionsPerSecond);
  fmt::print(to, "imbalance: {:.4f}\none_core_divisions_per_second: {:.4g}\n", first.imbalance,
             report.oneCoreDivisionsPerSecond);
  if (first.ranks.size() > 1) {
    fmt::print(to, "rank_0_collecting_seconds: {:.3f}\n", first.ranks.front().collectingSeconds);
  }
  if (const std::optional<ResumedJob>& resumed = report.runs.front().resumed) {
    fmt::print(to, "resumed_from: {}\nresumed_primes: {}\nresumed_progress_lines: {}\n",
               resumed->from, resumed->primes, resumed->progressLines);
  }
  for (std::size_t rank = 0; rank < first.ranks.size(); ++rank) {
    const RankFigures& figures = first.ranks[rank];
    fmt::print(to,
               "rank_{0}_host: {1}\nrank_{0}_processors: {7}\nrank_{0}_workers: {2}\n"
               "rank_{0}_threads_dividing: {3}\nrank_{0}_wall_seconds: {4:.3f}\n"
               "rank_{0}_divisions: {5}\nrank_{0}_efficiency: {6:.4f}\n",
               rank, figures.host, figures.workersBesideDriver, figures.threadsDividing(),
               figures.wallSeconds, figures.divisions, figures.efficiencyFraction(),
               figures.processorsUsable);
  }
  fmt::print(to, "verdict: {}\n",
             report.interruptedBy != 0 ? "not checked" : verdictWord(report.passed()));
  if (report.interruptedBy != 0) {
    fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
  }
  for (const std::string& lost : report.outputLost) {
    fmt::print(to, "output_lost: {}\n", lost);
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
                  {"last_batches_seconds", run.lastBatchesSeconds},
                  {"verify_seconds", run.verifySeconds},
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
  document["warnings"] = report.warnings;
  document[keys::kOneCore] = {{keys::kDivisionsPerSecond, figure(report.oneCoreDivisionsPerSecond)},
                              {keys::kSource, report.oneCoreSource}};
  document[keys::kRuns] = runs;
  document[keys::kInterrupted] = report.interruptedBy != 0;
  document[keys::kVerdict] =
      report.interruptedBy != 0 ? json() : json(verdictWord(report.passed()));
  if (!report.outputLost.empty()) {
    document["output_lost"] = report.outputLost;
  }
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::cluster
