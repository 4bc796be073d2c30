#include "bench_tool/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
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
  if (!report.sweep.empty()) {
    fmt::print(to, "\n{:<30} {:>10} {:>10} {:>10} {:>12} {:>9} {:>11}\n",
               "Sweep (threads dividing):", "wall (s)", "min", "max", "divisions/s", "speed-up",
               "efficiency");
    for (const SweepPoint& point : report.sweep) {
      fmt::print(to, "    {:<26} {:>10.3f} {:>10.3f} {:>10.3f} {:>12.4g} {:>9.2f} {:>10.1f}%\n",
                 point.threads, point.wallSeconds.median, point.wallSeconds.min,
                 point.wallSeconds.max, point.divisionsPerSecond, point.speedup,
                 100 * point.efficiency);
    }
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
  std::vector<double> efficiencies;
  for (const ThreadFigures& thread : first.threads) {
    checks.push_back(static_cast<double>(thread.checks));
    divisions.push_back(static_cast<double>(thread.divisions));
    busy.push_back(thread.busySeconds);
    efficiencies.push_back(100 * thread.efficiency);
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
  fairnessRow("efficiency (%):", spreadOf(efficiencies), "{:.1f}");
  fmt::print(to, "    verification by the sieve:    {:.3f} s ({:.2f}% of the search's wall time)\n",
             first.verifySeconds, 100 * first.verifySeconds / first.wallSeconds);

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
  fmt::print(to, "verify_seconds: {:.6f}\n", first.verifySeconds);
  fmt::print(to, "repetitions: {}\n", report.runs.size());
  const Spread wall = spreadOfRuns(report, &RunFigures::wallSeconds);
  fmt::print(to,
             "wall_seconds_median: {:.3f}\nwall_seconds_min: {:.3f}\nwall_seconds_max: {:.3f}\n",
             wall.median, wall.min, wall.max);
  if (report.soak) {
    fmt::print(to, "soak_passes: {}\nsoak_checks: {}\nsoak_errors: {}\n", report.soak->passes,
               report.soak->checks, report.soak->errors.size());
  }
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
                         {"busy_seconds", thread.busySeconds},
                         {"efficiency", thread.efficiency}});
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
        {"verify_seconds", run.verifySeconds},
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
  if (!report.sweep.empty()) {
    json sweep = json::array();
    for (const SweepPoint& point : report.sweep) {
      sweep.push_back({{"workers", point.threads},
                       {"wall_seconds",
                        {{"median", point.wallSeconds.median},
                         {"min", point.wallSeconds.min},
                         {"max", point.wallSeconds.max}}},
                       {"divisions_per_second", point.divisionsPerSecond},
                       {"speedup", point.speedup},
                       {"efficiency", point.efficiency}});
    }
    document["sweep"] = sweep;
  }
  if (report.soak) {
    json errors = json::array();
    std::map<std::string, std::int64_t> byProcessor;
    for (const SoakError& error : report.soak->errors) {
      errors.push_back({{"candidate", error.candidate},
                        {"expected", error.expected ? "prime" : "composite"},
                        {"given", error.given ? "prime" : "composite"},
                        {"path", error.path},
                        {"worker", error.worker},
                        {"processor", error.processor}});
      ++byProcessor[std::to_string(error.processor)];
    }
    document["soak"] = {{"duration_seconds", report.soak->durationSeconds},
                        {"verified_each_check", report.soak->verifiedEachCheck},
                        {"passes", report.soak->passes},
                        {"checks", report.soak->checks},
                        {"errors", errors},
                        {"errors_by_processor", byProcessor}};
  }
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::bench

namespace primesearch::bench {

namespace {

std::string escapeXml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A round step for an axis from 0 to `top` with about `ticks` ticks: 1, 2 or 5 times a power of
// ten.
double tickStep(double top, int ticks) {
  const double raw = top / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= multiple * power) {
      return multiple * power;
    }
  }
  return 10 * power;
}

}  // namespace

std::string sweepChart(const BenchReport& report) {
  constexpr double kWidth = 760;
  constexpr double kHeight = 500;
  constexpr double kLeft = 80;
  constexpr double kRight = 30;
  constexpr double kTop = 70;
  constexpr double kBottom = 70;
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;

  double mostThreads = 1;
  double mostSpeedup = 1;
  const double oneThreadWall =
      report.sweep.empty() ? 1
                           : report.sweep.front().wallSeconds.median * report.sweep.front().speedup;
  for (const SweepPoint& point : report.sweep) {
    mostThreads = std::max(mostThreads, static_cast<double>(point.threads));
    mostSpeedup = std::max(mostSpeedup, oneThreadWall / point.wallSeconds.min);
  }
  const double xTop = mostThreads;
  const double yTop = std::max(mostThreads, mostSpeedup) * 1.05;
  auto x = [&](double threads) { return kLeft + plotWidth * threads / xTop; };
  auto y = [&](double speedup) { return kTop + plotHeight * (1 - speedup / yTop); };

  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      kWidth, kHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"28\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
      "primesearch speed-up: {}</text>\n",
      kWidth / 2, escapeXml(report.context.cpuModel));
  svg += fmt::format(
      "<text x=\"{}\" y=\"48\" text-anchor=\"middle\">limit {}, path {}, {} run{} a point, "
      "bars from the fastest to the slowest</text>\n",
      kWidth / 2, report.limit, escapeXml(report.path), report.repetitions,
      report.repetitions == 1 ? "" : "s");

  // Grid, ticks and labels.
  const double xStep = tickStep(xTop, 8);
  for (double tick = 0; tick <= xTop + 1e-9; tick += xStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4}</text>\n",
        x(tick), kTop, kTop + plotHeight, kTop + plotHeight + 18, tick);
  }
  const double yStep = tickStep(yTop, 8);
  for (double tick = 0; tick <= yTop + 1e-9; tick += yStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
        kLeft, y(tick), kLeft + plotWidth, kLeft - 8, y(tick) + 4, tick);
  }
  svg += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n",
      kLeft, kTop, plotWidth, plotHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">threads dividing (the driver and its "
      "workers)</text>\n",
      kLeft + plotWidth / 2, kHeight - 22);
  svg += fmt::format(
      "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\">speed-up over one "
      "thread</text>\n",
      kTop + plotHeight / 2);

  // The ideal, then the measured points with their bars.
  svg += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#888\" "
      "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
      x(0), y(0), x(std::min(xTop, yTop)), y(std::min(xTop, yTop)));
  std::string line;
  for (const SweepPoint& point : report.sweep) {
    const double px = x(static_cast<double>(point.threads));
    const double fastest = oneThreadWall / point.wallSeconds.min;
    const double slowest = oneThreadWall / point.wallSeconds.max;
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#1f5fbf\" "
        "stroke-width=\"1.5\"/>\n"
        "<line x1=\"{3:.1f}\" y1=\"{1:.1f}\" x2=\"{4:.1f}\" y2=\"{1:.1f}\" stroke=\"#1f5fbf\"/>\n"
        "<line x1=\"{3:.1f}\" y1=\"{2:.1f}\" x2=\"{4:.1f}\" y2=\"{2:.1f}\" stroke=\"#1f5fbf\"/>\n",
        px, y(fastest), y(slowest), px - 5, px + 5);
    line += fmt::format("{}{:.1f},{:.1f}", line.empty() ? "" : " ", px, y(point.speedup));
  }
  svg += fmt::format(
      "<polyline points=\"{}\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2.5\"/>\n", line);
  for (const SweepPoint& point : report.sweep) {
    svg += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#1f5fbf\"/>\n",
                       x(static_cast<double>(point.threads)), y(point.speedup));
  }
  // Legend.
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#1f5fbf\" stroke-width=\"2.5\"/>"
      "<text x=\"{3}\" y=\"{4}\">measured (median)</text>\n"
      "<line x1=\"{0}\" y1=\"{5}\" x2=\"{2}\" y2=\"{5}\" stroke=\"#888\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 4\"/><text x=\"{3}\" y=\"{6}\">ideal</text>\n",
      kLeft + 16, kTop + 18, kLeft + 46, kLeft + 54, kTop + 22, kTop + 38, kTop + 42);
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
