#include "bench_tool/compare/compare_main.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <new>

#include "bench_tool/bench_run.hpp"
#include "bench_tool/compare/comparison.hpp"
#include "bench_tool/compare/comparison_forms.hpp"
#include "machine/version.hpp"
#include "report/command_line.hpp"
#include "report/report_reader.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

CLI::Option* addThresholdOption(CLI::App& app, double& percent, const std::string& description) {
  return app.add_option("--threshold", percent, description)
      ->type_name("PCT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::size_t end = 0;
            double value = -1;
            try {
              value = std::stod(text, &end);
            } catch (const std::exception&) {
              end = 0;
            }
            if (end == 0 || end != text.size() || !(value >= 0 && value <= 1000)) {
              return "'" + text + "' is not a percent from 0 to 1000";
            }
            return "";
          },
          "", ""));
}

int compareMain(int argc, char** argv) {
  const std::string program = std::string(kProgram) + " compare";
  CLI::App app(
      "primesearch-bench compare OLD.json NEW.json [OPTIONS]\n\n"
      "Compares two JSON reports of primesearch-bench or primesearch-mpi (--json) of the same "
      "work:\n"
      "for each figure their runs share, the old and new medians, the change, and whether it is\n"
      "real by a Mann-Whitney U test over the runs (at least 5 on a side). Every other difference\n"
      "between the two (path, workers, processors, build...) is listed above the table.\n\n"
      "Exit status: 0 no significant regression, 1 a significant regression beyond the "
      "threshold,\n"
      "2 a usage error, a file that cannot be read or is not a report, or runs of different work.",
      program);
  double thresholdPercent = 2;
  bool force = false;
  CompareFormat format = CompareFormat::kText;
  addThresholdOption(app, thresholdPercent,
                     "the least change in percent that counts, whatever p (default 2)");
  app.add_flag("--force", force, "compare runs of different work (another limit) too");
  measure::addChoiceOption(app, "--format", format,
                           {{"text", CompareFormat::kText},
                            {"markdown", CompareFormat::kMarkdown},
                            {"csv", CompareFormat::kCsv}},
                           "text (default), markdown (for a pull request), csv (a spreadsheet)");
  // The two files are the words that are neither an option nor an option's value; the options go
  // to the shared parser, which takes options alone.
  std::vector<std::string> files;
  std::vector<char*> optionWords{argv[0]};
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (!word.starts_with("-") || word == "-") {
      files.emplace_back(word);
      continue;
    }
    optionWords.push_back(argv[at]);
    const CLI::Option* option = app.get_option_no_throw(std::string(word));
    if (option != nullptr && option->get_expected_max() != 0 && at + 1 < argc) {
      optionWords.push_back(argv[++at]);
    }
  }
  if (const std::optional<int> status =
          measure::parseCommandLine(app, static_cast<int>(optionWords.size()), optionWords.data(),
                                    program, measure::versionLine(kProgram))) {
    return *status;
  }
  if (files.size() != 2) {
    complain(program, fmt::format("give two reports, OLD.json and NEW.json, not {} (see --help)",
                                  files.size()));
    return kStatusCannotCompare;
  }
  const std::string& oldPath = files[0];
  const std::string& newPath = files[1];
  const measure::MemoryReserve reserve;
  const measure::ReadReport oldFile = measure::readReport(oldPath);
  const measure::ReadReport newFile = measure::readReport(newPath);
  for (const measure::ReadReport* file : {&oldFile, &newFile}) {
    if (!file->report) {
      complain(program, file->error);
      return kStatusCannotCompare;
    }
  }
  // Two reports that were read may still be too large to compare (each run is copied).
  try {
    Comparison comparison =
        compareReports(*oldFile.report, *newFile.report, thresholdPercent, force);
    if (comparison.refusal) {
      complain(program, *comparison.refusal);
      return kStatusCannotCompare;
    }
    comparison.oldName = oldPath;
    comparison.newName = newPath;
    writeComparison(stdout, stderr, comparison, format);
    if (std::ferror(stdout) != 0) {
      complain(program, "error writing to standard output");
      return kStatusCannotCompare;
    }
    return comparison.regressed() ? kStatusRegression : kStatusNoRegression;
  } catch (const std::bad_alloc&) {
    complain(program, fmt::format("'{}' and '{}' are too large to compare in the memory this "
                                  "process may use",
                                  oldPath, newPath));
    return kStatusCannotCompare;
  }
}

}  // namespace primesearch::bench
