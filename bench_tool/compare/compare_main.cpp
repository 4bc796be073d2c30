/*
 * Turns the command line of the compare command into one comparison and an exit status. The words
 * are sorted by hand before CLI11 sees them, because reports, a "--" between the sides and options
 * meant for other programs can all stand among the command's own options. The reports then come
 * either from files or from running two programs in turn, and both ways fill the same two vectors
 * and two names. From there one path compares them, prints the result and derives the status. A
 * failure along the way ends the command early with a status of its own.
 */
#include "bench_tool/compare/compare_main.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <new>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/compare/comparison.hpp"
#include "bench_tool/compare/comparison_forms.hpp"
#include "bench_tool/compare/interleaved.hpp"
#include "machine/version.hpp"
#include "report/command_line.hpp"
#include "report/report_reader.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

// The check sees the raw text before CLI11 converts it, so a refused word never reaches `percent`.
// CLI11 reads a returned non-empty string as the error and an empty one as acceptance.
CLI::Option* addThresholdOption(CLI::App& app, double& percent, const std::string& description) {
  return app.add_option("--threshold", percent, description)
      ->type_name("PCT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // std::stod stops at the first character it cannot use and reports the position in
            // `end`. For "5%" that is 1 while the text has 2 characters, so trailing characters
            // are caught by comparing the two.
            std::size_t end = 0;
            double value = -1;
            try {
              value = std::stod(text, &end);
            } catch (const std::exception&) {
              // Text with no number in it, or one out of a double's range, throws; an `end` of 0
              // sends it to the same message as the other bad values.
              end = 0;
            }
            // The range is tested as a negated "inside" so that NaN, which std::stod accepts and
            // which fails every ordered comparison, is refused too. Both 0 and 1000 pass.
            if (end == 0 || end != text.size() || !(value >= 0 && value <= 1000)) {
              return "'" + text + "' is not a percent from 0 to 1000";
            }
            return "";
          },
          "", ""));
}

namespace {

constexpr char kHelp[] =
    "primesearch-bench compare OLD.json NEW.json [OPTIONS]\n"
    "primesearch-bench compare OLD1.json OLD2.json ... -- NEW1.json NEW2.json ... [OPTIONS]\n"
    "primesearch-bench compare --run OLD_PROGRAM NEW_PROGRAM [BENCH OPTIONS] [--rounds N] "
    "[OPTIONS]\n\n"
    "Compares JSON reports of primesearch-bench or primesearch-mpi (--json) of the same work, "
    "one or\n"
    "several a side (their runs taken together; each side's must be of one program, work and\n"
    "machine): for each figure their runs share, each side's median and coefficient of "
    "variation,\n"
    "the change with its 95% interval, and whether it is real by a Mann-Whitney U test over the\n"
    "runs (at least 5 a side). Every other difference (path, workers, build...) is listed above\n"
    "the table, with the noise: the load at start, other programs, throttling, each report's\n"
    "warnings.\n\n"
    "--run runs the two builds' primesearch-bench in turn, one run each a round (old new, new "
    "old,\n"
    "...), with the same BENCH OPTIONS, on the same processors and against one core's rate\n"
    "measured once; it writes each side's report (--old-json, --new-json) and compares the "
    "runs\n"
    "as pairs, by a Wilcoxon signed-rank test of each round's change, so that a load both runs\n"
    "of a round met cancels (at least 6 rounds).\n\n"
    "On a shared machine: interleave (--run, 20 rounds), or give each side 10 runs or more and\n"
    "--threshold 5; rate both sides alike (the new run's --one-core-rate OLD.json) so that\n"
    "efficiency is compared; heed the warning that the machine cannot resolve the threshold.\n\n"
    "Exit status: 0 no significant regression, 1 standard output could not be written,\n"
    "2 a usage error, a file that cannot be read or is not a report, reports that cannot be set\n"
    "side by side (other work, a sweep), 3 a run of --run failed its check, 4 a significant\n"
    "regression beyond the threshold, 5 cannot judge: too few runs or rounds, none complete, or\n"
    "another machine (host, processor model or count, path) without --force; 128 + N a run of\n"
    "--run was interrupted by signal N.";

// The words of the command line sorted: compare's options with their values, the reports or
// the two programs, and with --run the options for the programs, passed on as they are.
struct CompareWords {
  // Begins with argv[0], as the parser expects of an argv, and points into the caller's argv
  // rather than owning copies.
  std::vector<char*> options;
  std::vector<std::string> oldFiles;
  std::vector<std::string> newFiles;
  bool separated = false;  // by "--"
  bool run = false;
  std::vector<std::string> programs;
  // With --run, every word that is neither compare's own option, such an option's value nor one of
  // the programs, in the order given.
  std::vector<std::string> benchArguments;
};

// Looks up the part before any "=", so "--threshold=5" is found as "--threshold". A null result
// means the word is not an option declared on `app`; a lone "-" or "--" never is.
const CLI::Option* ownOption(const CLI::App& app, std::string_view word) {
  if (!word.starts_with("-") || word == "-" || word == "--") {
    return nullptr;
  }
  return app.get_option_no_throw(std::string(word.substr(0, word.find('='))));
}

// Relies on `app` already holding all its options, since what it knows decides where a word goes
// and whether the next word belongs to it.
CompareWords sortWords(const CLI::App& app, int argc, char** argv) {
  CompareWords words;
  words.options.push_back(argv[0]);
  // --run is searched for first because it changes how the words before it are sorted too: an
  // unknown option ahead of it is one for the programs, not an error for the parser.
  for (int at = 1; at < argc; ++at) {
    words.run = words.run || std::string_view(argv[at]) == "--run";
  }
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (words.run && word == "--run") {
      words.options.push_back(argv[at]);
      // The two words after --run are taken whatever they look like, and fewer if the line ends.
      // compareMain checks their number and form.
      for (int program = 0; program < 2 && at + 1 < argc; ++program) {
        words.programs.emplace_back(argv[++at]);
      }
      continue;
    }
    if (const CLI::Option* option = ownOption(app, word)) {
      words.options.push_back(argv[at]);
      // A flag expects no value and "--name=value" carries its own; otherwise the next word goes
      // along. Without this the 5 of "--threshold 5" would be sorted as a report or as an argument
      // for the programs.
      if (option->get_expected_max() != 0 && word.find('=') == std::string_view::npos &&
          at + 1 < argc) {
        words.options.push_back(argv[++at]);
      }
      continue;
    }
    if (words.run) {
      words.benchArguments.emplace_back(word);
    } else if (word == "--" && !words.separated) {
      words.separated = true;
    } else if (!word.starts_with("-") || word == "-") {
      (words.separated ? words.newFiles : words.oldFiles).emplace_back(word);
    } else {
      words.options.push_back(argv[at]);  // unknown: the parser says so
    }
  }
  // "A B" becomes old {A}, new {B}. "A B C" becomes old {A}, new {B, C}, which compareMain refuses
  // because nothing says where the sides divide.
  if (!words.separated && !words.run) {
    // Without "--", the first report is the old side's and the second the new side's.
    for (std::size_t at = 1; at < words.oldFiles.size(); ++at) {
      words.newFiles.push_back(words.oldFiles[at]);
    }
    // The minimum keeps an empty list empty; a plain resize to 1 would add a report with an empty
    // name.
    words.oldFiles.resize(std::min<std::size_t>(words.oldFiles.size(), 1));
  }
  return words;
}

std::string namesOf(const std::vector<std::string>& files) {
  std::string names;
  for (const std::string& file : files) {
    names += (names.empty() ? "" : ", ") + file;
  }
  return names;
}

// A failed write takes precedence over the comparison's own status, so a truncated table is not
// reported as a successful comparison.
int writeOut(const std::string& program, const Comparison& comparison, CompareFormat format) {
  writeComparison(stdout, stderr, comparison, format);
  if (std::ferror(stdout) != 0) {
    complain(program, "error writing to standard output");
    return kStatusWriteFailed;
  }
  return comparisonStatus(comparison);
}

}  // namespace

int compareMain(int argc, char** argv) {
  const std::string program = std::string(kProgram) + " compare";
  CLI::App app(kHelp, program);
  // This default and the report paths below are repeated as text in the option descriptions, so
  // the two must change together.
  double thresholdPercent = 2;
  bool force = false;
  bool run = false;
  CompareFormat format = CompareFormat::kText;
  InterleavedPlan plan;
  plan.oldReportPath = "compare-old.json";
  plan.newReportPath = "compare-new.json";
  addThresholdOption(app, thresholdPercent,
                     "the least change in percent that counts, whatever p (default 2; 5 suits a "
                     "shared machine)");
  app.add_flag("--force", force,
               "compare runs of different work (another limit), or of another machine, too");
  measure::addChoiceOption(app, "--format", format,
                           {{"text", CompareFormat::kText},
                            {"markdown", CompareFormat::kMarkdown},
                            {"csv", CompareFormat::kCsv}},
                           "text (default), markdown (for a pull request), csv (a spreadsheet)");
  app.add_flag("--run", run,
               "OLD_PROGRAM NEW_PROGRAM: run the two in turn, the options compare does not take "
               "going to both, and compare their runs as pairs");
  measure::addWholeNumberOption(app, "--rounds", plan.rounds, 1, 100000,
                                "with --run, the rounds, one run of each a round (default 20)");
  measure::addFileOption(app, "--old-json", plan.oldReportPath,
                         "with --run, the old program's report (default compare-old.json)");
  measure::addFileOption(app, "--new-json", plan.newReportPath,
                         "with --run, the new program's report (default compare-new.json)");
  // Must follow the last option declared above: one added later would be unknown to sortWords and
  // its value would be taken for a report.
  CompareWords words = sortWords(app, argc, argv);
  // A status here means the command is finished, and nothing has been read or run yet.
  if (const std::optional<int> status = measure::parseCommandLine(
          app, static_cast<int>(words.options.size()), words.options.data(), program,
          measure::versionLine(kProgram))) {
    return *status;
  }
  if (!run) {
    // Asks whether the option was given, not what it holds, since `plan` has defaults that look
    // the same as given values.
    for (const char* runOnly : {"--rounds", "--old-json", "--new-json"}) {
      if (app.count(runOnly) > 0) {
        complain(program, fmt::format("{} goes with --run (see --help)", runOnly));
        return kStatusCannotCompare;
      }
    }
  }
  const measure::MemoryReserve reserve;
  std::vector<nlohmann::json> oldReports;
  std::vector<nlohmann::json> newReports;
  std::string oldName;
  std::string newName;
  if (run) {
    // Catches an option swallowed as a program: "--run ./old --threshold 5" yields the programs
    // "./old" and "--threshold".
    if (words.programs.size() != 2 || words.programs[0].starts_with("-") ||
        words.programs[1].starts_with("-")) {
      complain(program,
               "--run takes two programs, OLD_PROGRAM NEW_PROGRAM, right after it (see "
               "--help)");
      return kStatusCannotCompare;
    }
    // This check and the next come before runInterleaved, so a bad command line costs no benchmark
    // time.
    if (const std::string problem = interleavedArgumentsProblem(words.benchArguments);
        !problem.empty()) {
      complain(program, problem);
      return kStatusCannotCompare;
    }
    if (plan.oldReportPath == plan.newReportPath) {
      complain(program, "--old-json and --new-json name one file: give each side its own");
      return kStatusCannotCompare;
    }
    plan.oldProgram = words.programs[0];
    plan.newProgram = words.programs[1];
    plan.benchArguments = words.benchArguments;
    InterleavedResult ran = runInterleaved(plan);
    // Without reports there is nothing to compare, and the status of the runs becomes the
    // command's own.
    if (!ran.reports) {
      return ran.status;
    }
    oldReports.push_back(std::move(ran.reports->oldReport));
    newReports.push_back(std::move(ran.reports->newReport));
    oldName = plan.oldReportPath;
    newName = plan.newReportPath;
  } else {
    // Each side needs at least one report, and without "--" there must be exactly one new one.
    // Three files without it are refused, and the message counts 1 + 2 = 3.
    if (words.oldFiles.empty() || words.newFiles.empty() ||
        (!words.separated && words.newFiles.size() != 1)) {
      complain(program,
               fmt::format("give two reports, OLD.json and NEW.json, or several a side with -- "
                           "between the sides, not {} (see --help)",
                           words.oldFiles.size() + words.newFiles.size()));
      return kStatusCannotCompare;
    }
    // The pairs hold pointers so that the loop fills oldReports and newReports themselves; pairs
    // of vectors would be copies. The first file that cannot be read ends the command.
    for (const auto& [files, reports] :
         {std::pair{&words.oldFiles, &oldReports}, std::pair{&words.newFiles, &newReports}}) {
      for (const std::string& file : *files) {
        measure::ReadReport read = measure::readReport(file);
        if (!read.report) {
          complain(program, read.error);
          return kStatusCannotCompare;
        }
        reports->push_back(std::move(*read.report));
      }
    }
    oldName = namesOf(words.oldFiles);
    newName = namesOf(words.newFiles);
  }
  // Reports that were read may still be too large to compare (each run is copied).
  try {
    Comparison comparison = compareReports(oldReports, newReports, thresholdPercent, force);
    if (comparison.refusal) {
      complain(program, *comparison.refusal);
      return kStatusCannotCompare;
    }
    // The names are copied, not moved, because the handler below still needs them if memory runs
    // out while the comparison is written.
    comparison.oldName = oldName;
    comparison.newName = newName;
    return writeOut(program, comparison, format);
  } catch (const std::bad_alloc&) {
    complain(program, fmt::format("'{}' and '{}' are too large to compare in the memory this "
                                  "process may use",
                                  oldName, newName));
    return kStatusCannotCompare;
  }
}

}  // namespace primesearch::bench
