#pragma once

// The command-line pieces that primesearch-bench and primesearch-mpi share. Every option refuses a
// bad value with a message in the programs' own words: what was given, and what it takes.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/search.hpp"

namespace primesearch::measure {

// The options of the search that both programs take, and the command line they were read from.
struct SearchOptions {
  std::int64_t limit = kStandardSearch.limit;
  std::string path;  // empty: the best path this processor supports
  std::optional<std::size_t> workers;
  std::int64_t repetitions = 1;
  bool quiet = false;
  bool stats = false;
  std::string jsonPath;
  std::vector<std::string> commandLine;  // as given, for the report
};

// --limit, --path, --workers, --repetitions, --quiet, --stats, --json and --version. Called first:
// it also sets what every option of `app` shares (the last of a repeated option counts).
void addSearchOptions(CLI::App& app, SearchOptions& targets, const std::string& version);

// A value read from the command line, or what is wrong with its text.
template <typename Value>
struct Reading {
  std::optional<Value> value;
  std::string problem;  // empty when there is a value
};

// A whole number from `least` to `most`, written in digits (1000000) or with a power of ten
// (1e6, 2.5e6) that makes it whole.
Reading<std::int64_t> readWholeNumber(std::string_view text, std::int64_t least, std::int64_t most);

// A length of time above 0, as seconds: a number with or without a fraction and a unit, s
// (seconds, the unit of a bare number), m (minutes) or h (hours): 90, 90s, 1.5m, 2h. At most a
// year.
Reading<double> readTime(std::string_view text);

// The option of `known` ("--limit") nearest to `unknown` ("--limt"): one that starts with it, or
// one within two letters' edits; empty when none is near enough to be meant.
std::string nearestOption(std::string_view unknown, const std::vector<std::string>& known);

// Options of the kinds both programs take, their values checked by the readings above. Each shows
// its kind in --help: N, TIME, FILE or its choices.
CLI::Validator wholeNumberFrom(std::int64_t least, std::int64_t most);

template <typename Target>
CLI::Option* addWholeNumberOption(CLI::App& app, const std::string& name, Target& target,
                                  std::int64_t least, std::int64_t most,
                                  const std::string& description) {
  return app.add_option(name, target, description)
      ->type_name("N")
      ->transform(wholeNumberFrom(least, most));
}

CLI::Option* addTimeOption(CLI::App& app, const std::string& name, std::optional<double>& seconds,
                           const std::string& description);

// A file to write: neither empty nor "-" (standard output carries the search's output).
CLI::Option* addFileOption(CLI::App& app, const std::string& name, std::string& path,
                           const std::string& description);

// Where a run saves its state as it goes, how often, and whether it starts over rather than
// resume from it.
struct CheckpointOptions {
  std::string file;  // empty: nothing is saved
  std::optional<double> everySeconds;
  bool fresh = false;

  double seconds() const noexcept { return everySeconds.value_or(300); }
  // What is wrong with them together, or empty.
  std::string problem() const;
};

// --checkpoint, --checkpoint-every and --fresh, with `fileHelp` and `everyHelp` saying what this
// program saves and when.
void addCheckpointOptions(CLI::App& app, CheckpointOptions& targets, const std::string& fileHelp,
                          const std::string& everyHelp);

// Says what is wrong with `text` as one of `names` ("auto, always, never"); empty when it is one.
std::string choiceProblem(const std::string& text, const std::vector<std::string>& names);

template <typename Value>
CLI::Option* addChoiceOption(CLI::App& app, const std::string& name, Value& target,
                             const std::vector<std::pair<std::string, Value>>& choices,
                             const std::string& description) {
  std::vector<std::string> names;
  std::string shown;
  for (const auto& choice : choices) {
    names.push_back(choice.first);
    shown += (shown.empty() ? "" : "|") + choice.first;
  }
  return app
      .add_option_function<std::string>(
          name,
          [&target, choices](const std::string& text) {
            for (const auto& choice : choices) {
              if (choice.first == text) {
                target = choice.second;
              }
            }
          },
          description)
      ->type_name(shown)
      ->check(CLI::Validator([names](std::string& text) { return choiceProblem(text, names); }, "",
                             ""));
}

// Parses the command line. Returns the exit status when the program ends here: after --help or
// --version, written to standard output (a failed write gives 1), or after one line on standard
// error for a usage error (2). `speaks`: whether this process writes those (one rank of several
// need not).
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, std::string_view program,
                                    const std::string& version, bool speaks = true);

}  // namespace primesearch::measure
