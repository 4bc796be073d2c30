// The bench's command line: its options read and checked together, then the run they ask for or
// compare.

#include "bench_tool/bench_main.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/bench_run.hpp"
#include "bench_tool/compare/compare_main.hpp"
#include "bench_tool/options.hpp"
#include "bench_tool/reports/report.hpp"
#include "concurrency/scheduling.hpp"
#include "machine/version.hpp"
#include "report/command_line.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

// Returns the exit status when the program should end here, and nothing when `options` is ready
// for a run. The order matters: parsing comes first, then the options are completed from what was
// given, and only then are they checked as a whole.
std::optional<int> readBenchCommandLine(int argc, char** argv, BenchOptions& options) {
  // Copied before parsing, program name included, so the words are kept exactly as they were
  // typed.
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
      "5 the --baseline comparison could judge nothing (fewer than 5 runs, another machine),\n"
      "128 + N interrupted by signal N (SIGINT, SIGTERM). compare gives the same statuses.\n\n"
      "primesearch-bench compare OLD.json NEW.json [--threshold PCT] [--force]\n"
      "    [--format text|markdown|csv] compares two reports, or several a side with --\n"
      "    between the sides; compare --run OLD_PROGRAM NEW_PROGRAM [OPTIONS] --rounds N\n"
      "    [--old-json FILE --new-json FILE] runs two builds in turn and compares their runs as\n"
      "    pairs (see compare --help).",
      std::string(kProgram));
  addBenchOptions(app, options);
  if (const std::optional<int> status =
          measure::parseCommandLine(app, argc, argv, kProgram, measure::versionLine(kProgram))) {
    return *status;
  }
  // Takes the parsed app, so it must follow parseCommandLine, and it precedes problem() so that
  // the check sees the completed options.
  options.readGiven(app);
  // An empty string means no problem was found; any text is the complaint to print, with the usage
  // error's status.
  if (const std::string problem = options.problem(); !problem.empty()) {
    complain(kProgram, problem);
    return 2;
  }
  const std::size_t processors = availableProcessors();
  // Only a warning: the run still goes ahead. With 8 processors, a sweep of 4, 8 and 16 threads is
  // warned about for 16 alone.
  if (const std::string past = countsPastProcessors(options.sweepThreads, processors);
      !past.empty()) {
    complain(kProgram, fmt::format("warning: the sweep's {} threads are more than the {} "
                                   "processors it may run on: those runs measure threads sharing "
                                   "processors",
                                   past, processors));
  }
  return std::nullopt;
}

int benchMain(int argc, char** argv) {
  // Recognised only as the first argument; anywhere else the word goes to the ordinary parser.
  // Dropping the program name leaves "compare" in its place: of four arguments, compareMain gets
  // three, its own name and the two that follow.
  if (argc > 1 && std::string_view(argv[1]) == "compare") {
    return compareMain(argc - 1, argv + 1);
  }
  BenchOptions options;
  // Tests whether there is a status, not its value, so a status of 0 ends the program here too.
  if (const std::optional<int> status = readBenchCommandLine(argc, argv, options)) {
    return *status;
  }
  // An empty path means none was forced, so the processor decides; the last argument tells
  // runBench in words how the path was chosen.
  if (options.path.empty()) {
    return runBench(options, bestCheckPath(), "the best this processor supports");
  }
  return runBench(options, *findCheckPath(options.path), "forced by --path");
}

}  // namespace primesearch::bench
