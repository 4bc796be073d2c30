// primesearch-bench: the search of primesearch at any limit, for measuring machines. Standard
// output is byte for byte what primesearch would print for that limit; the report goes to standard
// error and, on request, to a JSON file. Every run's list is checked by a sieve.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_tool/bench_run.hpp"
#include "concurrency/scheduling.hpp"
#include "measure/command_line.hpp"
#include "measure/version.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;
using namespace primesearch::bench;
using namespace primesearch::measure;

// "30s", "10m", "2h" or plain seconds, as seconds; nothing when the text is none of those.
std::optional<double> parseDuration(const std::string& text) {
  std::size_t end = 0;
  double value = 0;
  try {
    value = std::stod(text, &end);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = text.substr(end);
  const double scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  if (scale == 0 || !(value > 0) || value * scale > 1e9) {
    return std::nullopt;
  }
  return value * scale;
}

// "1,2,4" or "all" as counts of threads dividing.
std::optional<std::vector<std::size_t>> parseCounts(const std::string& text) {
  std::vector<std::size_t> counts;
  if (text == "all") {
    const std::size_t processors = availableProcessors();
    for (std::size_t count = 1; count < processors; count *= 2) {
      counts.push_back(count);
    }
    counts.push_back(processors);
    return counts;
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
        item.size() > 4 || std::stoul(item) < 1 || std::stoul(item) > 1024) {
      return std::nullopt;
    }
    counts.push_back(std::stoul(item));
    at = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  std::string pathName;  // empty: the best this processor supports
  CLI::App app(
      "Runs the primesearch search over the candidates from 2 up to, not including, the limit, "
      "and\n"
      "prints to standard output exactly what primesearch prints for that limit: a line with the\n"
      "candidate reached each time another 10,000 primes have been collected, then every prime\n"
      "found, in order of receipt, on one line. Every run's list is checked against a sieve, and "
      "a\n"
      "report of the machine, the runs and the verdict goes to standard error.\n\n"
      "Exit status: 0 passed, 1 a write failed or no worker could start, 2 a usage error,\n"
      "3 a run's list failed the check, 128 + N interrupted by signal N (SIGINT, SIGTERM).",
      std::string(kProgram));
  addSearchOptions(app,
                   {.limit = options.limit,
                    .path = pathName,
                    .workers = options.workers,
                    .repetitions = options.repetitions,
                    .quiet = options.quiet,
                    .stats = options.stats,
                    .jsonPath = options.jsonPath},
                   measure::versionLine(kProgram));
  app.add_option("--progress", options.progress,
                 "a status line on standard error while a search runs: auto (on a terminal), "
                 "always (a plain line every 5 s elsewhere), never")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, ProgressMode>{{"auto", ProgressMode::kAuto},
                                              {"always", ProgressMode::kAlways},
                                              {"never", ProgressMode::kNever}}))
      ->default_str("auto");
  std::string durationText;
  app.add_option("--duration", durationText,
                 "a soak: repeat the search until TIME has passed (30s, 10m, 2h), finishing the "
                 "run in progress")
      ->type_name("TIME")
      ->check([](const std::string& text) -> std::string {
        return parseDuration(text) ? "" : "not a time such as 30s, 10m or 2h: '" + text + "'";
      });
  std::string sampleEveryText;
  app.add_option("--sample-every", sampleEveryText,
                 "record a timeline of the rate, the processors' frequency, steal time, throttling "
                 "and temperature every TIME (default 10s); in the report when it has two samples "
                 "or more")
      ->type_name("TIME")
      ->check([](const std::string& text) -> std::string {
        return parseDuration(text) ? "" : "not a time such as 30s, 10m or 2h: '" + text + "'";
      });
  std::string verify;
  app.add_option("--verify", verify,
                 "each: check every check's verdict against a sieve as it finishes, naming the "
                 "worker and processor of a wrong one")
      ->type_name("each")
      ->check(CLI::IsMember({"each"}));
  app.add_flag("--stop-on-error", options.stopOnError,
               "with --verify each, end at the first wrong verdict");
  std::string sweep;
  app.add_option("--sweep-workers", sweep,
                 "a scaling sweep over counts of threads dividing (the driver and its workers), "
                 "such as 1,2,4,8, or all: 1, 2, 4, ... up to the processors it may run on; no "
                 "search output")
      ->type_name("LIST")
      ->check([](const std::string& text) -> std::string {
        return parseCounts(text) ? ""
                                 : "not a list of counts from 1 to 1024, nor all: '" + text + "'";
      });
  app.add_option("--plot", options.plotPath,
                 "draw as SVG to FILE: with --sweep-workers the sweep, with --duration the "
                 "timeline")
      ->type_name("FILE");

  if (const std::optional<int> status =
          parseCommandLine(app, argc, argv, kProgram, measure::versionLine(kProgram))) {
    return *status;
  }
  if (!durationText.empty()) {
    options.durationSeconds = parseDuration(durationText);
  }
  if (!sampleEveryText.empty()) {
    options.sampleEverySeconds = parseDuration(sampleEveryText);
  }
  options.verifyEach = verify == "each";
  if (!sweep.empty()) {
    options.sweepThreads = *parseCounts(sweep);
  }
  if (!options.plotPath.empty() && options.sweepThreads.empty() && !options.durationSeconds) {
    complain(kProgram,
             "--plot draws a sweep or a soak's timeline: give --sweep-workers or --duration too "
             "(see --help)");
    return 2;
  }
  if (pathName.empty()) {
    return runBench(options, bestCheckPath(), "the best this processor supports");
  }
  return runBench(options, *findCheckPath(pathName), "forced by --path");
}
