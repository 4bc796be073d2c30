/*
 * Writes a finished ClusterReport in three forms: tables for a reader, `key: value` lines, and a
 * JSON document. Each is built from the report alone and changes nothing in it. passed() and
 * checked() settle the overall verdict for all three, and the two must be read together, since a
 * job that was not checked also counts as not passed. The tables and the JSON cover every run, the
 * lines only the first. The spreads over the runs come from one helper, so the printed summary and
 * the JSON agree.
 */
#include "cluster/cluster_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "machine/version.hpp"
#include "measure/report_sections.hpp"
#include "measure/statistics.hpp"
#include "measure/verdict.hpp"
#include "report/report_keys.hpp"
#include "report/report_text.hpp"
#include "report/run_identity.hpp"

namespace primesearch::cluster {

using namespace primesearch::measure;
using nlohmann::json;
namespace keys = primesearch::measure::report_keys;

namespace {

constexpr std::string_view kProgram = "primesearch-mpi";

// A figure that could not be computed (no time taken, no rate measured) is null, never NaN.
json figure(double value) { return std::isfinite(value) && value > 0 ? json(value) : json(); }

// The order of the tests matters: run.verdict is read only once the run is known to be checked. An
// interrupted run may still have been checked up to where every rank had reached, and then shows
// both facts.
std::string runVerdict(const JobRun& run) {
  if (!run.checked) {
    return fmt::format("interrupted at {}, not checked", run.passedByEveryRank);
  }
  if (run.interrupted) {
    return fmt::format("interrupted at {}, {}", run.passedByEveryRank, verdictSummary(run.verdict));
  }
  return verdictSummary(run.verdict);
}

// Indexed by the numeric value of Binding, so the names must stay in the order of its enumerators,
// and a new enumerator needs a name here too.
constexpr const char* kBindingNames[] = {"held", "replaced", "kept"};

std::string_view bindingName(Binding binding) {
  return kBindingNames[static_cast<std::size_t>(binding)];
}

// One rank's entry in a run's "ranks" array. Rates and efficiencies go through figure(), so a rank
// that measured nothing has null there, while its counts and times are written as they are.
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
                {"reached", figures.reached},
                {keys::kCheckSeconds, measure::percentilesJson(figures.checkSeconds)},
                {keys::kChannelWaitSeconds, measure::percentilesJson(figures.channelWaitSeconds)}};
  // Only rank 0 collects the other ranks' primes, so the key is absent from the other entries
  // instead of being 0.
  if (rank == 0) {
    entry["collecting_seconds"] = figures.collectingSeconds;
  }
  return entry;
}

// The spread over the runs of the figures that compare decides on.
struct RunSpreads {
  Spread wallSeconds;
  Spread divisionsPerSecond;
  Spread efficiency;
};

// Takes one value a run from the whole job's figures, not from its ranks. toJson calls this
// whatever the number of runs, so spreadOf can be handed empty lists.
RunSpreads spreadsOf(const ClusterReport& report) {
  std::vector<double> walls;
  std::vector<double> rates;
  std::vector<double> efficiencies;
  for (const JobRun& run : report.runs) {
    walls.push_back(run.figures.wallSeconds);
    rates.push_back(run.figures.divisionsPerSecond);
    efficiencies.push_back(run.figures.efficiency);
  }
  return {.wallSeconds = spreadOf(walls),
          .divisionsPerSecond = spreadOf(rates),
          .efficiency = spreadOf(efficiencies)};
}

// Efficiency is kept as a fraction and multiplied by 100 for print: 0.93 is shown as 93.0%.
void writeSummary(std::FILE* to, const ClusterReport& report) {
  const RunSpreads spreads = spreadsOf(report);
  fmt::print(to,
             "\nSummary over {} runs: wall {:.3f} s median ({:.3f} to {:.3f}), {:.4g} "
             "divisions/s median, efficiency {:.1f}% median\n",
             report.runs.size(), spreads.wallSeconds.median, spreads.wallSeconds.min,
             spreads.wallSeconds.max, spreads.divisionsPerSecond.median,
             100 * spreads.efficiency.median);
}

}  // namespace

// The test for no runs is needed because all_of is true of an empty list: a job that ran nothing
// would otherwise pass. Lost output fails the job even when the sieve agreed with every run.
bool ClusterReport::passed() const {
  return !runs.empty() && outputLost.empty() &&
         std::all_of(runs.begin(), runs.end(),
                     [](const JobRun& run) { return run.checked && run.verdict.passed(); });
}

// True when there are no runs, unlike passed(). Such a report is therefore given a failed verdict
// in the JSON, not a null one.
bool ClusterReport::checked() const {
  return std::all_of(runs.begin(), runs.end(), [](const JobRun& run) { return run.checked; });
}

// The machine's warnings first, then the job's, in a new list; the report's own two stay apart.
std::vector<std::string> ClusterReport::allWarnings() const {
  std::vector<std::string> all = context.warnings;
  all.insert(all.end(), warnings.begin(), warnings.end());
  return all;
}

// The order on the page is the job and its machine, then for each run a table of ranks, a table of
// latencies and its remarks, then the key to the columns, lost output, the summary and the
// verdict. The verdict comes last, and an interrupted job that was not checked returns early with
// its own.
void writeHumanReport(std::FILE* to, const ClusterReport& report) {
  const MachineContext& context = report.context;
  fmt::print(to, "{} ({}, {}) on {} rank{}\nlimit {}, path {} ({}), blocks of {}\n",
             versionLine(kProgram), context.compiler, context.buildType, report.ranks,
             report.ranks == 1 ? "" : "s", report.limit, report.path, report.pathReason,
             report.blockSize);
  fmt::print(to, "one core: {:.4g} divisions/s ({}), every rank's efficiency against it\n\n",
             report.oneCoreDivisionsPerSecond, report.oneCoreSource);
  // Rank 0's machine, and the warnings on the job's: its bindings, the rate's path.
  writeMachineSection(to, context, report.allWarnings());
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const JobRun& run = report.runs[index];
    // Runs are numbered from 1 for the reader, ranks from 0 as in the job. The widths here must
    // match those of the rows below: efficiency has 11 columns here, and 10 and a percent sign
    // there.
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
    fmt::print(
        to, "    whole: {:.3f} s, {:.4g} divisions/s, efficiency {:.1f}%, imbalance {:.3f}, {}\n",
        run.figures.wallSeconds, run.figures.divisionsPerSecond, 100 * run.figures.efficiency,
        run.figures.imbalance, runVerdict(run));
    // Two header lines in one call. Each group title is 36 wide, the width of the four columns
    // beneath it with their spaces: 8 + 1 + 8 + 1 + 8 + 1 + 9.
    fmt::print(
        to,
        "    {:>4}  {:>36}  {:>36}\n    {:>4}  {:>8} {:>8} {:>8} {:>9}  {:>8} {:>8} {:>8} {:>9}\n",
        "", "check, start to send (us)", "wait in the channel (us)", "rank", "p50", "p90", "p99",
        "max", "p50", "p90", "p99", "max");
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      const measure::Percentiles& check = run.figures.ranks[rank].checkSeconds;
      const measure::Percentiles& wait = run.figures.ranks[rank].channelWaitSeconds;
      // The percentiles are held in seconds and the table is in microseconds: 0.00025 s prints as
      // 250.0.
      fmt::print(to,
                 "    {:>4}  {:>8.1f} {:>8.1f} {:>8.1f} {:>9.1f}  {:>8.1f} {:>8.1f} {:>8.1f} "
                 "{:>9.1f}\n",
                 rank, 1e6 * check.p50, 1e6 * check.p90, 1e6 * check.p99, 1e6 * check.max,
                 1e6 * wait.p50, 1e6 * wait.p90, 1e6 * wait.p99, 1e6 * wait.max);
    }
    // A single rank has no other ranks to collect from, so the line would say nothing.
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
    // The detail is printed only for a failed check; the run's "whole" line already gives the
    // verdict in short.
    if (run.checked && !run.verdict.passed()) {
      fmt::print(to, "    {}\n", verdictDetail(run.verdict));
    }
    // The wall time and divisions of the earlier jobs are shown here apart, as they are not added
    // into the tables above.
    if (run.resumed) {
      const ResumedFigures& before = *run.resumed;
      fmt::print(to,
                 "    resumed at candidate {} after {} primes and {} progress lines saved by {} "
                 "earlier job{} ({:.3f} s, {} divisions); the figures are this job's part\n",
                 before.from, before.primes, before.progressLines, before.parts,
                 before.parts == 1 ? "" : "s", before.wallSeconds, before.divisions);
    }
    // Past the point that every rank had reached, a slower rank may have left candidates undone,
    // so a list that went on could have gaps. These primes are counted here instead.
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
  // One blank line before the whole group of losses, and none when nothing was lost.
  if (!report.outputLost.empty()) {
    fmt::print(to, "\n");
  }
  for (const std::string& lost : report.outputLost) {
    fmt::print(to, "Output lost: {}\n", lost);
  }
  // With a single run the median, least and greatest would all repeat the figures just printed.
  if (report.runs.size() > 1) {
    writeSummary(to, report);
  }
  // This must come before the general verdict: passed() is false for an unchecked run, so the last
  // line would report a failure where the sieve gave no judgement.
  if (report.interruptedBy != 0 && !report.checked()) {
    fmt::print(to,
               "\nVerdict: interrupted by signal {}: the list holds the primes the ranks found "
               "below where every rank had reached, not checked by the sieve\n",
               report.interruptedBy);
    return;
  }
  // Reached only when every run was checked: the verdict below then holds for the shorter list.
  if (report.interruptedBy != 0) {
    fmt::print(to, "\ninterrupted by signal {}: the list ends where every rank had reached\n",
               report.interruptedBy);
  }
  // Lost output alone makes passed() false, so the suffix tells the reader that the primes need
  // not be at fault.
  fmt::print(to, "\n{}{}{}\n", verdictLine(report.passed(), ", from every rank"),
             report.outputLost.empty() ? "" : " (output lost)",
             report.interruptedBy != 0 ? " (interrupted)" : "");
}

// One `key: value` a line, for the first run only, though the verdict at the end is that of all
// the runs. Without runs nothing is written, not even a verdict.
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
  // The resumed keys appear only for a job that went on from a saved one, so a reader of these
  // lines must not count on them.
  if (const std::optional<ResumedFigures>& resumed = report.runs.front().resumed) {
    fmt::print(to, "resumed_from: {}\nresumed_primes: {}\nresumed_progress_lines: {}\n",
               resumed->from, resumed->primes, resumed->progressLines);
  }
  for (std::size_t rank = 0; rank < first.ranks.size(); ++rank) {
    const RankFigures& figures = first.ranks[rank];
    // The arguments are numbered, and {7}, the processors, is printed second though it is passed
    // last: an argument put in the middle would shift the others. The rank is {0}, repeated in
    // each key, as in rank_2_workers.
    fmt::print(to,
               "rank_{0}_host: {1}\nrank_{0}_processors: {7}\nrank_{0}_workers: {2}\n"
               "rank_{0}_threads_dividing: {3}\nrank_{0}_wall_seconds: {4:.3f}\n"
               "rank_{0}_divisions: {5}\nrank_{0}_efficiency: {6:.4f}\n",
               rank, figures.host, figures.workersBesideDriver, figures.threadsDividing(),
               figures.wallSeconds, figures.divisions, figures.efficiencyFraction(),
               figures.processorsUsable);
  }
  // Three outcomes, not two: without the test, an unchecked job would be reported as failed.
  fmt::print(to, "verdict: {}\n",
             report.checked() ? verdictWord(report.passed()) : std::string_view("not checked"));
  if (report.interruptedBy != 0) {
    fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
  }
  for (const std::string& lost : report.outputLost) {
    fmt::print(to, "output_lost: {}\n", lost);
  }
}

// Builds the runs first, then the document around them. A value that could not be had is mostly
// null under its usual key, while verification, output_lost and interrupted_by_signal are left out
// altogether when they do not apply.
json toJson(const ClusterReport& report) {
  json runs = json::array();
  for (const JobRun& run : report.runs) {
    json ranks = json::array();
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      ranks.push_back(rankJson(rank, run.figures.ranks[rank]));
    }
    // "passed_by_every_rank" and "reached" carry the same number for a run; in a rank's entry
    // "reached" is that rank's own. The verdict is null for an unchecked run, which keeps it apart
    // from a failed one.
    json entry = {{keys::kWallSeconds, run.figures.wallSeconds},
                  {"cpu_seconds", run.figures.cpuSeconds},
                  {"candidates", run.figures.candidates},
                  {"primes", run.figures.primes},
                  {keys::kDivisions, run.figures.divisions},
                  {keys::kDivisionsPerSecond, figure(run.figures.divisionsPerSecond)},
                  {keys::kEfficiencyFraction, figure(run.figures.efficiency)},
                  {keys::kThreadsDividing, run.figures.threadsDividing},
                  {"imbalance", figure(run.figures.imbalance)},
                  {"passed_by_every_rank", run.passedByEveryRank},
                  {"reached", run.passedByEveryRank},
                  {"primes_beyond", run.primesBeyond},
                  {"resumed", resumedJson(run.resumed)},
                  {"last_batches_seconds", run.lastBatchesSeconds},
                  {"verify_seconds", run.verifySeconds},
                  {keys::kInterrupted, run.interrupted},
                  {keys::kVerdict, run.checked ? json(verdictWord(run.verdict.passed())) : json()},
                  {"ranks", ranks}};
    if (run.checked) {
      entry["verification"] = verificationJson(run.verdict);
    }
    runs.push_back(entry);
  }
  json document = reportHeader(kProgram, report.identity);
  document[keys::kContext] =
      reportContext(report.context, report.identity, report.path, report.pathReason);
  // Set after reportContext has filled the context, so that the job's warnings stand beside the
  // machine's in one list.
  document[keys::kContext]["warnings"] = report.allWarnings();
  // Taken from the first run. The settings hold the whole list and also rank 0's count under the
  // single key, which is null when there are no runs: workers of 7, 8 and 8 give 7 there.
  json workersByRank = json::array();
  if (!report.runs.empty()) {
    for (const RankFigures& figures : report.runs.front().figures.ranks) {
      workersByRank.push_back(figures.workersBesideDriver);
    }
  }
  document[keys::kSettings] = {
      {keys::kLimit, report.limit},
      {keys::kTaskLimit, report.taskLimit},
      {"progress_interval_primes", report.progressInterval},
      {keys::kWorkersBesideDriver, workersByRank.empty() ? json() : workersByRank.front()},
      {"workers_by_rank", workersByRank},
      {"pin", "none"},
      {keys::kRepetitions, report.repetitions},
      {"block_size", report.blockSize},
      {"ranks", report.ranks}};
  document[keys::kOneCore] = {{keys::kDivisionsPerSecond, figure(report.oneCoreDivisionsPerSecond)},
                              {keys::kSource, report.oneCoreSource}};
  document[keys::kRuns] = runs;
  document["run_count"] = report.runs.size();
  // Written for any number of runs, unlike the printed summary, which needs more than one.
  const RunSpreads spreads = spreadsOf(report);
  document["summary"] =
      summaryJson(spreads.wallSeconds, spreads.divisionsPerSecond, spreads.efficiency, 0);
  document[keys::kInterrupted] = report.interruptedBy != 0;
  // Null when some run was not checked, whatever passed() says; the interrupted flag above is
  // written either way.
  document[keys::kVerdict] = report.checked() ? json(verdictWord(report.passed())) : json();
  if (!report.outputLost.empty()) {
    document["output_lost"] = report.outputLost;
  }
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::cluster
