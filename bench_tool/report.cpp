#include "bench_tool/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace primesearch::bench {

Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) {
    return spread;
  }
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  spread.min = values.front();
  spread.max = values.back();
  spread.median =
      count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
  spread.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(count);
  double squares = 0;
  for (const double value : values) {
    squares += (value - spread.mean) * (value - spread.mean);
  }
  spread.stddev = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0;
  return spread;
}

bool BenchReport::passed() const {
  return !runs.empty() && std::all_of(runs.begin(), runs.end(),
                                      [](const RunFigures& run) { return run.verdict.passed(); });
}

namespace {

std::string joined(const std::vector<std::int64_t>& values) {
  std::string text;
  for (const std::int64_t value : values) {
    text += (text.empty() ? "" : ", ") + std::to_string(value);
  }
  return text;
}

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    text += (text.empty() ? "" : " ") + value;
  }
  return text;
}

std::string verdictText(const Verdict& verdict) {
  if (verdict.passed()) {
    return "passed";
  }
  return fmt::format("failed: {} missing, {} unexpected, {} repeated", verdict.missing,
                     verdict.unexpected, verdict.repeated);
}

Spread spreadOfRuns(const BenchReport& report, double RunFigures::*figure) {
  std::vector<double> values;
  for (const RunFigures& run : report.runs) {
    values.push_back(run.*figure);
  }
  return spreadOf(values);
}

std::string micro(double seconds) { return fmt::format("{:.1f}", seconds * 1e6); }

}  // namespace

void writeHumanReport(std::FILE* to, const BenchReport& report) {
  const MachineContext& context = report.context;
  fmt::print(to, "{} ({}, {})\n\n", versionLine(), context.compiler, context.buildType);
  fmt::print(to, "Machine:\n");
  fmt::print(to, "    cpu model:                    {}\n", context.cpuModel);
  fmt::print(to, "    processors online, allowed:   {}, {}\n", context.processorsOnline,
             context.processorsAllowed);
  fmt::print(to, "    instruction sets:             {}\n", joined(context.instructionSets));
  fmt::print(to, "    kernel:                       {}\n", context.kernel);
  fmt::print(to, "    load average at start:        {:.2f} {:.2f} {:.2f}\n", context.loadAverage[0],
             context.loadAverage[1], context.loadAverage[2]);
  for (const std::string& warning : context.warnings) {
    fmt::print(to, "    WARNING:                      {}\n", warning);
  }
  fmt::print(to, "\nSearch:\n");
  fmt::print(to, "    limit:                        {}\n", report.limit);
  fmt::print(to, "    task limit:                   {}\n", report.taskLimit);
  fmt::print(to, "    path:                         {} ({})\n", report.path, report.pathReason);
  fmt::print(to, "    workers:                      {} beside the driver\n", report.workers);
  fmt::print(to, "    one core's rate:              {:.4g} divisions/s\n",
             report.oneCoreDivisionsPerSecond);
  fmt::print(to, "\nRuns:\n");
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const RunFigures& run = report.runs[index];
    fmt::print(to,
               "    {:>3}: wall {:.3f} s, cpu {:.3f} s, {:.4g} divisions/s, efficiency {:.1f}%, "
               "{}{}\n",
               index + 1, run.wallSeconds, run.cpuSeconds, run.divisionsPerSecond,
               100 * run.efficiency, verdictText(run.verdict),
               run.interrupted ? fmt::format(" (interrupted at {})", run.reached) : "");
  }
  if (report.runs.empty()) {
    return;
  }
  const Spread wall = spreadOfRuns(report, &RunFigures::wallSeconds);
  const Spread rate = spreadOfRuns(report, &RunFigures::divisionsPerSecond);
  const Spread efficiency = spreadOfRuns(report, &RunFigures::efficiency);
  fmt::print(
      to, "\n{:<30} {:>10} {:>10} {:>10} {:>10} {:>10}\n",
      fmt::format("Summary of {} run{}:", report.runs.size(), report.runs.size() == 1 ? "" : "s"),
      "median", "min", "max", "mean", "stddev");
  auto spreadRow = [to](const char* label, const Spread& spread, double scale, const char* format) {
    fmt::print(to, "    {:<26}", label);
    for (const double value : {spread.median, spread.min, spread.max, spread.mean, spread.stddev}) {
      fmt::print(to, " {:>10}", fmt::format(fmt::runtime(format), value * scale));
    }
    fmt::print(to, "\n");
  };
  spreadRow("wall time (s):", wall, 1, "{:.3f}");
  spreadRow("divisions per second:", rate, 1, "{:.4g}");
  spreadRow("efficiency (%):", efficiency, 100, "{:.1f}");

  const RunFigures& first = report.runs.front();
  fmt::print(to, "\nFirst run:\n");
  fmt::print(to, "    candidates:                   {}\n", first.candidates);
  fmt::print(to, "    primes:                       {}\n", first.primes);
  fmt::print(to, "    divisions:                    {}\n", first.divisions);
  fmt::print(to, "\n{:<30} {:>10} {:>10} {:>10} {:>10}\n", "Latency (first run, us):", "p50", "p90",
             "p99", "max");
  auto latencyRow = [to](const char* label, const Percentiles& figures) {
    fmt::print(to, "    {:<26} {:>10} {:>10} {:>10} {:>10}\n", label, micro(figures.p50),
               micro(figures.p90), micro(figures.p99), micro(figures.max));
  };
  latencyRow("check, start to send:", first.checkSeconds);
  latencyRow("wait in the channel:", first.channelWaitSeconds);
  fmt::print(to, "    driver's drains:              {}, longest gap {} us, {} gaps over 50 us\n",
             first.drains, micro(first.longestPollGapSeconds), first.pollGapsOver50us);

  std::vector<double> checks;
  std::vector<double> divisions;
  std::vector<double> busy;
  for (const ThreadFigures& thread : first.threads) {
    checks.push_back(static_cast<double>(thread.checks));
    divisions.push_back(static_cast<double>(thread.divisions));
    busy.push_back(thread.busySeconds);
  }
  fmt::print(to, "\nThreads fairness (first run, {} threads, the driver's included):\n",
             first.threads.size());
  fmt::print(to, "    {:<26} {:>10} {:>10} {:>10} {:>10}\n", "", "mean", "stddev", "min", "max");
  auto fairnessRow = [to](const char* label, const Spread& spread, const char* format) {
    fmt::print(to, "    {:<26}", label);
    for (const double value : {spread.mean, spread.stddev, spread.min, spread.max}) {
      fmt::print(to, " {:>10}", fmt::format(fmt::runtime(format), value));
    }
    fmt::print(to, "\n");
  };
  fairnessRow("checks finished:", spreadOf(checks), "{:.0f}");
  fairnessRow("divisions:", spreadOf(divisions), "{:.4g}");
  fairnessRow("busy seconds:", spreadOf(busy), "{:.3f}");

  fmt::print(to, "\n");
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const Verdict& verdict = report.runs[index].verdict;
    if (verdict.passed()) {
      continue;
    }
    fmt::print(
        to, "run {}: {} primes expected; missing: {}{}{}; unexpected: {}{}{}; repeated: {}{}{}\n",
        index + 1, verdict.expected, verdict.missing, verdict.missing ? " (" : "",
        verdict.missing ? joined(verdict.firstMissing) + ", ...)" : "", verdict.unexpected,
        verdict.unexpected ? " (" : "",
        verdict.unexpected ? joined(verdict.firstUnexpected) + ", ...)" : "", verdict.repeated,
        verdict.repeated ? " (" : "",
        verdict.repeated ? joined(verdict.firstRepeated) + ", ...)" : "");
  }
  fmt::print(to,
             "Verdict: every prime below the search's end exactly once, checked by a sieve "
             "...... {}{}\n",
             report.passed() ? "PASSED" : "FAILED",
             report.interruptedBy != 0 ? " (interrupted)" : "");
}

void writeStatsLines(std::FILE* to, const BenchReport& report) {
  if (report.runs.empty()) {
    return;
  }
  const RunFigures& first = report.runs.front();
  fmt::print(to, "path: {}\nworkers: {}\nwall_seconds: {:.3f}\ncpu_seconds: {:.3f}\n", report.path,
             report.workers, first.wallSeconds, first.cpuSeconds);
  fmt::print(to, "candidates: {}\nprimes: {}\ndivisions: {}\ndivisions_per_second: {:.4g}\n",
             first.candidates, first.primes, first.divisions, first.divisionsPerSecond);
  fmt::print(to, "drains: {}\nlongest_poll_gap_seconds: {:.6f}\npoll_gaps_over_50us: {}\n",
             first.drains, first.longestPollGapSeconds, first.pollGapsOver50us);
  fmt::print(to, "one_core_divisions_per_second: {:.4g}\nefficiency: {:.4f}\n",
             report.oneCoreDivisionsPerSecond, first.efficiency);
  fmt::print(to, "check_seconds_p50: {:.9f}\ncheck_seconds_p90: {:.9f}\n", first.checkSeconds.p50,
             first.checkSeconds.p90);
  fmt::print(to, "check_seconds_p99: {:.9f}\ncheck_seconds_max: {:.9f}\n", first.checkSeconds.p99,
             first.checkSeconds.max);
  fmt::print(to, "channel_wait_seconds_p50: {:.9f}\nchannel_wait_seconds_p90: {:.9f}\n",
             first.channelWaitSeconds.p50, first.channelWaitSeconds.p90);
  fmt::print(to, "channel_wait_seconds_p99: {:.9f}\nchannel_wait_seconds_max: {:.9f}\n",
             first.channelWaitSeconds.p99, first.channelWaitSeconds.max);
  fmt::print(to, "repetitions: {}\n", report.runs.size());
  const Spread wall = spreadOfRuns(report, &RunFigures::wallSeconds);
  fmt::print(to,
             "wall_seconds_median: {:.3f}\nwall_seconds_min: {:.3f}\nwall_seconds_max: {:.3f}\n",
             wall.median, wall.min, wall.max);
  fmt::print(to, "verdict: {}\n", report.passed() ? "passed" : "failed");
  if (report.interruptedBy != 0) {
    fmt::print(to, "interrupted_by_signal: {}\n", report.interruptedBy);
  }
}

nlohmann::json toJson(const BenchReport& report) {
  using nlohmann::json;
  const MachineContext& context = report.context;
  auto percentiles = [](const Percentiles& figures) {
    return json{
        {"p50", figures.p50}, {"p90", figures.p90}, {"p99", figures.p99}, {"max", figures.max}};
  };
  auto spread = [](const Spread& figures) {
    return json{{"median", figures.median},
                {"min", figures.min},
                {"max", figures.max},
                {"mean", figures.mean},
                {"stddev", figures.stddev}};
  };
  json runs = json::array();
  for (const RunFigures& run : report.runs) {
    json threads = json::array();
    for (const ThreadFigures& thread : run.threads) {
      threads.push_back({{"checks", thread.checks},
                         {"divisions", thread.divisions},
                         {"busy_seconds", thread.busySeconds}});
    }
    const Verdict& verdict = run.verdict;
    runs.push_back({
        {"wall_seconds", run.wallSeconds},
        {"cpu_seconds", run.cpuSeconds},
        {"candidates", run.candidates},
        {"primes", run.primes},
        {"divisions", run.divisions},
        {"divisions_per_second", run.divisionsPerSecond},
        {"efficiency", run.efficiency},
        {"workers", threads},
        {"check_seconds", percentiles(run.checkSeconds)},
        {"channel_wait_seconds", percentiles(run.channelWaitSeconds)},
        {"drains", run.drains},
        {"longest_poll_gap_seconds", run.longestPollGapSeconds},
        {"poll_gaps_over_50us", run.pollGapsOver50us},
        {"interrupted", run.interrupted},
        {"reached", run.reached},
        {"verdict", verdict.passed() ? "passed" : "failed"},
        {"verification",
         {{"expected", verdict.expected},
          {"missing", verdict.missing},
          {"unexpected", verdict.unexpected},
          {"repeated", verdict.repeated},
          {"first_missing", verdict.firstMissing},
          {"first_unexpected", verdict.firstUnexpected},
          {"first_repeated", verdict.firstRepeated}}},
    });
  }
  json document = {
      {"schema_version", 1},
      {"program", {{"name", "primesearch-bench"}, {"version", context.version}}},
      {"context",
       {{"cpu_model", context.cpuModel},
        {"processors_online", context.processorsOnline},
        {"processors_allowed", context.processorsAllowed},
        {"path", report.path},
        {"path_reason", report.pathReason},
        {"instruction_sets", context.instructionSets},
        {"kernel", context.kernel},
        {"compiler", context.compiler},
        {"build_type", context.buildType},
        {"load_average", context.loadAverage},
        {"warnings", context.warnings}}},
      {"settings",
       {{"limit", report.limit},
        {"task_limit", report.taskLimit},
        {"progress_interval", report.progressInterval},
        {"workers", report.workers},
        {"repetitions", report.repetitions}}},
      {"one_core", {{"divisions_per_second", report.oneCoreDivisionsPerSecond}}},
      {"runs", runs},
      {"summary",
       {{"wall_seconds", spread(spreadOfRuns(report, &RunFigures::wallSeconds))},
        {"divisions_per_second", spread(spreadOfRuns(report, &RunFigures::divisionsPerSecond))},
        {"efficiency", spread(spreadOfRuns(report, &RunFigures::efficiency))}}},
      {"verdict", report.passed() ? "passed" : "failed"},
  };
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::bench
