/*
 * Declares the options of primesearch-bench, checks them against each other and makes the report
 * files they name. The order matters: addBenchOptions registers everything on the CLI11 app, the
 * command line is parsed, readGiven notes which options were present, problem judges the whole
 * set, and ReportFiles::create then opens the files. A value wrong in itself is refused during
 * parsing by its option's check, while conflicts between options wait for problem, which needs all
 * of them. Problems travel as text, an empty string meaning none.
 */
#include "bench_tool/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/compare/compare_main.hpp"
#include "bench_tool/compare/comparison.hpp"
#include "concurrency/scheduling.hpp"
#include "machine/version.hpp"
#include "report/report_reader.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// How a rate read from a report names its source: "from FILE".
constexpr std::string_view kOneCoreRateFromFile = "from ";

// "1,2,4" or "all" as counts of threads dividing.
Reading<std::vector<std::size_t>> readCounts(const std::string& text) {
  std::vector<std::size_t> counts;
  // The doubling stops short of the number of processors, which is then added once: 6 processors
  // give 1, 2, 4, 6, and 8 give 1, 2, 4, 8 without a second 8.
  if (text == "all") {
    const std::size_t processors = availableProcessors();
    for (std::size_t count = 1; count < processors; count *= 2) {
      counts.push_back(count);
    }
    counts.push_back(processors);
    return {.value = counts, .problem = ""};
  }
  std::size_t at = 0;
  // The bound includes text.size() so that an empty text or a trailing comma still yields an empty
  // item to refuse. With "1,2," the third pass starts at 4, the size, and finds "". With "1,2" the
  // last item ends at 3, `at` becomes 4 and the loop ends.
  while (at <= text.size()) {
    // Without a further comma find gives npos, which is cut to the end of the text. Left as it is,
    // npos + 1 would wrap to 0 and the scan would start over.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const Reading<std::int64_t> count = readWholeNumber(item, 1, 1024);
    if (!count.value) {
      return {.value = std::nullopt,
              .problem = item.empty() ? "'" + text + "' is not a list such as 1,2,4,8 or all"
                                      : "the count of threads " + count.problem};
    }
    const auto threads = static_cast<std::size_t>(*count.value);
    // The counts keep the order they were given in, with no sorting, and a repeated one is refused
    // rather than dropped.
    if (std::find(counts.begin(), counts.end(), threads) != counts.end()) {
      return {.value = std::nullopt, .problem = "the count " + item + " is given twice"};
    }
    counts.push_back(threads);
    at = comma + 1;
  }
  return {.value = counts, .problem = ""};
}

// An option whose value is read (a file, say) once, as it is checked: `read` keeps what it read
// and returns what is wrong with it, or empty.
void addReadOnceOption(CLI::App& app, const std::string& name, const std::string& kind,
                       const std::string& description,
                       std::function<std::string(const std::string&)> read) {
  // The callback is empty on purpose: CLI11 runs the check before it, and the check has already
  // read and stored the value. Whatever `read` refers to must live until the command line is
  // parsed.
  app.add_option_function<std::string>(
         name, [](const std::string&) {}, description)
      ->type_name(kind)
      ->check(CLI::Validator([read = std::move(read)](std::string& text) { return read(text); }, "",
                             ""));
}

}  // namespace

// Callbacks registered here hold a reference to `options`, so the object must stay alive and in
// place until `app` has parsed.
void addBenchOptions(CLI::App& app, BenchOptions& options) {
  addSearchOptions(app, options, measure::versionLine(kProgram));
  // The standard limit is both the default and the greatest value allowed. The help text spells it
  // out as 20, so the two must change together.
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
  // The default shown, none, is not among the words in the table: it stands for leaving the option
  // out.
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
  // A choice of one word: each sets verifyEach to true, and without the option it stays false.
  addChoiceOption(app, "--verify", options.verifyEach, {{"each", true}},
                  "each: check every check's verdict against a sieve as it finishes, naming the "
                  "worker and processor of a wrong one");
  app.add_flag("--stop-on-error", options.stopOnError,
               "with --verify each, end at the first wrong verdict");
  // The text goes through readCounts twice, in the check and then in the callback. The callback
  // may dereference the value only because the check has already refused a text that has none.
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
  addOneCoreRateOption(app, options.oneCoreRate);
  addReadOnceOption(app, "--baseline", "FILE",
                    "compare the run with the report in FILE as soon as it ends, as compare "
                    "does; a significant regression gives status 4",
                    [&options](const std::string& path) {
                      // The file is read during parsing, so an unreadable baseline stops the
                      // program before any search. The path is kept beside the report for
                      // namedFiles to list.
                      ReadReport read = readReport(path);
                      options.baseline = std::move(read.report);
                      options.baselinePath = path;
                      return read.error;
                    });
  addThresholdOption(app, options.thresholdPercent,
                     "with --baseline, the least change in percent that counts (default 2)");
}

// Call it after parsing, as the counts are zero before. The values alone cannot tell: --threshold
// 2 equals the default, yet without --baseline it has to be refused. CLI11 throws for a name that
// was never registered, so a renamed option must be renamed here too.
void BenchOptions::readGiven(const CLI::App& app) {
  repetitionsGiven = app.count("--repetitions") > 0;
  thresholdGiven = app.count("--threshold") > 0;
}

// The checks run in order and the first conflict is returned, so a user with several sees them one
// at a time.
std::string BenchOptions::problem() const {
  if (std::string conflict = checkpoint.problem(); !conflict.empty()) {
    return conflict;
  }
  if (!checkpoint.file.empty() && !sweepThreads.empty()) {
    return "a sweep is not saved: --checkpoint goes without --sweep-workers";
  }
  if (thresholdGiven && !baseline) {
    return "--threshold is the least change against a baseline: give --baseline too (see --help)";
  }
  if (baseline) {
    // The baseline has to suit this run, so its limit and whether it is a sweep go into the check.
    if (const std::string refusal = baselineProblem(*baseline, limit, !sweepThreads.empty());
        !refusal.empty()) {
      return refusal + " (see --help)";
    }
  }
  if (!plotPath.empty() && sweepThreads.empty() && !durationSeconds) {
    return "--plot draws a sweep or a soak's timeline: give --sweep-workers or --duration too "
           "(see --help)";
  }
  // A soak repeats until its time is up, a sweep runs each count its own way: neither takes a
  // count of repetitions or the other.
  if (durationSeconds && (repetitionsGiven || !sweepThreads.empty())) {
    // When both are given, the message names --repetitions, and --sweep-workers comes up only once
    // that is gone.
    return fmt::format(
        "--duration repeats the search until its time is up: it does not go with {} (see --help)",
        repetitionsGiven ? "--repetitions" : "--sweep-workers");
  }
  if (stopOnError && !verifyEach) {
    return "--stop-on-error stops at a wrong verdict, which only --verify each finds: give "
           "--verify each too (see --help)";
  }
  // Comes last, after the options are known to go together.
  return namedFilesProblem(namedFiles());
}

std::vector<NamedFile> BenchOptions::namedFiles() const {
  // These four entries are listed even when their options were not given, an unused plot or
  // baseline then having an empty path. Only the baseline is read and not written.
  std::vector<NamedFile> files = {
      {.option = "--json", .path = jsonPath, .written = true},
      {.option = "--plot", .path = plotPath, .written = true},
      {.option = "--checkpoint", .path = checkpoint.file, .written = true},
      {.option = "--baseline", .path = baselinePath, .written = false}};
  // The file name is recovered from the source text: "from rate.json" gives "rate.json". A source
  // without the prefix names no file and adds nothing. The prefix must match the text that the
  // reader of the rate produces, or its file would drop out of the list unnoticed.
  if (oneCoreRate && oneCoreRate->source.starts_with(kOneCoreRateFromFile)) {
    files.push_back({.option = "--one-core-rate",
                     .path = oneCoreRate->source.substr(kOneCoreRateFromFile.size()),
                     .written = false});
  }
  return files;
}

std::optional<int> ReportFiles::create(const BenchOptions& options) {
  // Pointers pair each path with the member it fills, so the loop writes to the members
  // themselves. The report comes before the chart: when the chart fails, the report file has
  // already been made.
  for (auto [target, file] : {std::pair{&options.jsonPath, &json}, {&options.plotPath, &plot}}) {
    // An empty path means that the option was not given, and its member stays unset.
    if (target->empty()) {
      continue;
    }
    std::string why;
    *file = ReportFile::create(*target, why);
    // `file` is compared with the address of `json` to tell which of the two failed, and `why`
    // holds the reason from the attempt.
    if (!*file) {
      complain(kProgram, fmt::format("cannot write the {} to '{}': {}",
                                     file == &json ? "report" : "chart", *target, why));
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace primesearch::bench
