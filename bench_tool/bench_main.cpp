// The bench's command line: its options read and checked together, then the run they ask for or
// compare.

#include "bench_tool/bench_main.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_tool/bench_run.hpp"
#include "bench_tool/compare.hpp"
#include "concurrency/scheduling.hpp"
#include "machine/version.hpp"
#include "measure/one_core_rate.hpp"
#include "report/command_line.hpp"
#include "report/report_reader.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;
using namespace primesearch::bench;
using namespace primesearch::measure;

// "1,2,4" or "all" as counts of threads dividing.
Reading<std::vector<std::size_t>> readCounts(const std::string& text) {
  std::vector<std::size_t> counts;
  if (text == "all") {
    const std::size_t processors = availableProcessors();
    for (std::size_t count = 1; count < processors; count *= 2) {
      counts.push_back(count);
    }
    counts.push_back(processors);
    return {.value = counts, .problem = ""};
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const Reading<std::int64_t> count = readWholeNumber(item, 1, 1024);
    if (!count.value) {
      return {.value = std::nullopt,
              .problem = item.empty() ? "'" + text + "' is not a list such as 1,2,4,8 or all"
                                      : "the count of threads " + count.problem};
    }
    const auto threads = static_cast<std::size_t>(*count.value);
    if (std::find(counts.begin(), counts.end(), threads) != counts.end()) {
      return {.value = std::nullopt, .problem = "the count " + item + " is given twice"};
    }
    counts.push_back(threads);
    at = comma + 1;
  }
  return {.value = counts, .problem = ""};
}

}  // namespace

namespace primesearch::bench {

int benchMain(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "compare") {
    return compareMain(argc - 1, argv + 1);
  }
  BenchOptions options;
  options.commandLine.assign(argv, argv + argc);
  CLI::App app(
      "Runs the primesearch search over the candidates from 2 up to, not including, the limit, "
      "and\n"
      "prints to standard output exactly what primesearch prints for that limit: a line with the\n"
      "candidate reached each time another 10,000 primes have been collected, then every prime\n"
      "found, in order of receipt, on one line. Every run's list is checked against a sieve, and "
      "a\n"
      "report of the machine, the runs and the verdict goes to standard error.\n\n"
      "Exit status: 0 passed, 1 a write failed or no worker could start, 2 a usage error,\n"
      "3 a run's list failed the check, 4 significantly slower than the --baseline,\n"
      "128 + N interrupted by signal N (SIGINT, SIGTERM).\n\n"
      "primesearch-bench compare OLD.json NEW.json [--threshold PCT] [--force]\n"
      "    [--format text|markdown|csv] compares two reports (see compare --help).",
      std::string(kProgram));
  addSearchOptions(app, options, measure::versionLine(kProgram));
  addWholeNumberOption(app, "--task-limit", options.taskLimit, 1, kStandardSearch.taskLimit,
                       "most checks outstanding at once, from 1 to 20 (primesearch's limit); "
                       "threads left without a check share the long trials of the others");
  addChoiceOption(app, "--progress", options.progress,
                  {{"auto", ProgressMode::kAuto},
                   {"always", ProgressMode::kAlways},
                   {"never", ProgressMode::kNever}},
                  "a status line on standard error while a search runs: auto (on a terminal), "
                  "always (a plain line every 5 s elsewhere), never")
      ->default_str("auto");
  addChoiceOption(app, "--pin", options.pin,
                  {{"compact", PinOrder::kCompact}, {"spread", PinOrder::kSpread}},
                  "pin thread k of the search (the driver 0, then the workers) to the k-th usable "
                  "processor: compact fills one package's cores, then their SMT siblings, then "
                  "the next package; spread goes across packages and cores, siblings last")
      ->default_str("none");
  addTimeOption(app, "--duration", options.durationSeconds,
                "a soak: repeat the search until TIME has passed, finishing the run in progress; "
                "TIME is seconds (90 or 90s), minutes (10m, 1.5m) or hours (2h)");
  addTimeOption(app, "--sample-every", options.sampleEverySeconds,
                "record a timeline of the rate, the processors' frequency, steal time, "
                "throttling and temperature every TIME (default 10s); in the report when it has "
                "two samples or more");
  addChoiceOption(app, "--verify", options.verifyEach, {{"each", true}},
                  "each: check every check's verdict against a sieve as it finishes, naming the "
                  "worker and processor of a wrong one");
  app.add_flag("--stop-on-error", options.stopOnError,
               "with --verify each, end at the first wrong verdict");
  app.add_option_function<std::string>(
         "--sweep-workers",
         [&options](const std::string& text) { options.sweepThreads = *readCounts(text).value; },
         "a scaling sweep over counts of threads dividing (the driver and its workers), such as "
         "1,2,4,8, or all: 1, 2, 4, ... up to the processors it may run on; no search output")
      ->type_name("LIST")
      ->check(CLI::Validator([](std::string& text) { return readCounts(text).problem; }, "", ""));
  addFileOption(app, "--plot", options.plotPath,
                "draw as SVG to FILE: with --sweep-workers the sweep, with --duration the "
                "timeline");
  addCheckpointOptions(
      app, options.checkpoint,
      "save the run's state to FILE as it goes, and resume from FILE when it holds "
      "the state of the same search (limit, path, task limit, version)",
      "with --checkpoint, the time between two saves (as --duration takes it); "
      "default 5m");
  app.add_option_function<std::string>(
         "--one-core-rate",
         [&options](const std::string& text) {
           std::string problem;
           options.oneCoreRate = oneCoreRateFrom(text, problem);
         },
         "one core's divisions per second, a number or the rate the report in FILE used, in "
         "place of measuring it again, so that runs made at different times are rated alike")
      ->type_name("FILE|NUMBER")
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string problem;
            return oneCoreRateFrom(text, problem) ? std::string() : problem;
          },
          "", ""));
  app.add_option_function<std::string>(
         "--baseline",
         [&options](const std::string& path) {
           options.baseline = readReport(path).report;
           options.baselinePath = path;
         },
         "compare the run with the report in FILE as soon as it ends, as compare does; a "
         "significant regression gives status 4")
      ->type_name("FILE")
      ->check(CLI::Validator([](std::string& path) { return readReport(path).error; }, "", ""));
  CLI::Option* threshold =
      addThresholdOption(app, options.thresholdPercent,
                         "with --baseline, the least change in percent that counts (default 2)");

  if (const std::optional<int> status =
          parseCommandLine(app, argc, argv, kProgram, measure::versionLine(kProgram))) {
    return *status;
  }
  if (const std::string problem = options.checkpoint.problem(); !problem.empty()) {
    complain(kProgram, problem);
    return 2;
  }
  if (!options.checkpoint.file.empty() && !options.sweepThreads.empty()) {
    complain(kProgram, "a sweep is not saved: --checkpoint goes without --sweep-workers");
    return 2;
  }
  if (threshold->count() > 0 && !options.baseline) {
    complain(kProgram,
             "--threshold is the least change against a baseline: give --baseline too "
             "(see --help)");
    return 2;
  }
  if (options.baseline) {
    if (const std::string problem =
            baselineProblem(*options.baseline, options.limit, !options.sweepThreads.empty());
        !problem.empty()) {
      complain(kProgram, problem + " (see --help)");
      return 2;
    }
  }
  if (!options.plotPath.empty() && options.sweepThreads.empty() && !options.durationSeconds) {
    complain(kProgram,
             "--plot draws a sweep or a soak's timeline: give --sweep-workers or --duration too "
             "(see --help)");
    return 2;
  }
  // A soak repeats until its time is up, a sweep runs each count its own way: neither takes a
  // count of repetitions or the other.
  if (options.durationSeconds &&
      (app.count("--repetitions") > 0 || !options.sweepThreads.empty())) {
    complain(kProgram,
             fmt::format("--duration repeats the search until its time is up: it does not go with "
                         "{} (see --help)",
                         app.count("--repetitions") > 0 ? "--repetitions" : "--sweep-workers"));
    return 2;
  }
  if (options.stopOnError && !options.verifyEach) {
    complain(kProgram,
             "--stop-on-error stops at a wrong verdict, which only --verify each finds: give "
             "--verify each too (see --help)");
    return 2;
  }
  const std::size_t processors = availableProcessors();
  std::string pastProcessors;
  for (const std::size_t threads : options.sweepThreads) {
    if (threads > processors) {
      pastProcessors += (pastProcessors.empty() ? "" : ", ") + std::to_string(threads);
    }
  }
  if (!pastProcessors.empty()) {
    complain(kProgram, fmt::format("warning: the sweep's {} threads are more than the {} "
                                   "processors it may run on: those runs measure threads sharing "
                                   "processors",
                                   pastProcessors, processors));
  }
  if (options.path.empty()) {
    return runBench(options, bestCheckPath(), "the best this processor supports");
  }
  return runBench(options, *findCheckPath(options.path), "forced by --path");
}

}  // namespace primesearch::bench
