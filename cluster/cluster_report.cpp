#include "cluster/cluster_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "measure/verdict.hpp"
#include "measure/version.hpp"

namespace primesearch::cluster {

using namespace primesearch::measure;
using nlohmann::json;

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
  return {{"rank", rank},
          {"host", figures.host},
          {"processors_allowed", figures.processorsAllowed},
          {"workers_beside_driver", figures.workersBesideDriver},
          {"threads_dividing", figures.threadsDividing()},
          {"wall_seconds", figures.wallSeconds},
          {"candidates", figures.candidates},
          {"primes", figures.primes},
          {"divisions", figures.divisions},
          {"divisions_per_second", figure(figures.divisionsPerSecond())},
          {"one_core_divisions_per_second", figure(figures.oneCoreDivisionsPerSecond)},
          {"efficiency_fraction", figure(figures.efficiencyFraction())},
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
                 figures.host, figures.processorsAllowed, figures.threadsDividing(),
                 figures.wallSeconds, figures.divisionsPerSecond(),
                 100 * figures.efficiencyFraction());
    }
    fmt::print(to, "    whole: {:.3f} s, {:.4g} divisions/s, imbalance {:.3f}, {}\n",
               run.figures.wallSeconds, run.figures.divisionsPerSecond, run.figures.imbalance,
               runVerdict(run));
    if (run.primesBeyond > 0) {
      fmt::print(to, "    {} primes found beyond {} by ranks ahead of the others are not listed\n",
                 run.primesBeyond, run.passedByEveryRank);
    }
  }
  fmt::print(to,
             "\n    threads: the driver and its workers on the rank, at most its processors; "
             "efficiency: divisions/s over (threads x one core's rate)\n");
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
  const MachineContext& context = report.context;
  json runs = json::array();
  for (const JobRun& run : report.runs) {
    json ranks = json::array();
    for (std::size_t rank = 0; rank < run.figures.ranks.size(); ++rank) {
      ranks.push_back(rankJson(rank, run.figures.ranks[rank]));
    }
    json entry = {{"ranks", ranks},
                  {"wall_seconds", run.figures.wallSeconds},
                  {"divisions", run.figures.divisions},
                  {"divisions_per_second", figure(run.figures.divisionsPerSecond)},
                  {"imbalance", figure(run.figures.imbalance)},
                  {"passed_by_every_rank", run.passedByEveryRank},
                  {"primes_beyond", run.primesBeyond},
                  {"interrupted", run.passedByEveryRank < report.limit},
                  {"verdict", run.checked ? json(verdictWord(run.verdict.passed())) : json()}};
    if (run.checked) {
      entry["verification"] = verificationJson(run.verdict);
    }
    runs.push_back(entry);
  }
  json document = {
      {"schema_version", 1},
      {"program", {{"name", kProgram}, {"version", context.version}}},
      {"context",
       {{"cpu_model", context.cpuModel},
        {"processors_allowed", context.processorsAllowed},
        {"kernel", context.kernel},
        {"compiler", context.compiler},
        {"build_type", context.buildType},
        {"path", report.path},
        {"path_reason", report.pathReason}}},
      {"settings",
       {{"limit", report.limit},
        {"task_limit", report.taskLimit},
        {"block_size", report.blockSize},
        {"repetitions", report.repetitions},
        {"ranks", report.ranks}}},
      {"runs", runs},
      {"interrupted", report.interruptedBy != 0},
      {"verdict", report.interruptedBy != 0 ? json() : json(verdictWord(report.passed()))}};
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::cluster
