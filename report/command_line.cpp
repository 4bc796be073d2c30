/*
 * Turns the words of a command line into option values, or into one message that says what was
 * given and what would be taken. parseCommandLine drives it: wordsProblem first checks the shape
 * of the line, then CLI11 parses it and runs the validators attached by the add...Option
 * functions. Those validators rest on readWholeNumber, readTime and choiceProblem, which report a
 * problem as text, empty meaning none. The options write into structures of the caller by
 * reference, so these must outlive the parse.
 */
#include "report/command_line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "search/output.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {

namespace {

// 2147483648, one more than a 32-bit int holds, hence the shift in 64 bits. The help of --limit
// writes the number out, so the two change together.
constexpr std::int64_t kLargestLimit = std::int64_t{1} << 31;
// 31536000 seconds, or the 8760h that readTime names in its message. Exactly 8760h is still taken.
constexpr double kSecondsInAYear = 365.0 * 24 * 3600;

std::string pathNames() {
  std::string names;
  for (const CheckPath& path : checkPaths()) {
    names += (names.empty() ? "" : ", ") + std::string(path.name);
  }
  return names;
}

// Gives the exit status for --help and --version: a failed write, such as to a full disk, ends in
// 1 rather than passing for success.
int writeToStandardOutput(std::string_view program, std::string_view text) {
  OutputWriter out(STDOUT_FILENO);
  out.write(text);
  return reportWriteError(program, out) ? 1 : 0;
}

// Compares characters directly: std::isdigit is undefined for a negative char, which a byte of
// non-ASCII text can be.
bool isDigit(char letter) { return letter >= '0' && letter <= '9'; }

// The digits at the start of `text`, taken off it.
std::string_view takeDigits(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && isDigit(text[end])) {
    ++end;
  }
  // A view into the caller's characters, not a copy. From "1.5m" it is "1" and ".5m" is left; with
  // no digit in front it is empty, which the callers test for.
  const std::string_view digits = text.substr(0, end);
  text.remove_prefix(end);
  return digits;
}

// Damerau-Levenshtein distance (adjacent letters swapped count as one edit).
std::size_t editDistance(std::string_view from, std::string_view to) {
  // cost[i][j] is the fewest edits found that turn the first i letters of `from` into the first j
  // of `to`. Row and column 0 stand for the empty start, reached by insertions or deletions alone.
  std::vector<std::vector<std::size_t>> cost(from.size() + 1,
                                             std::vector<std::size_t>(to.size() + 1, 0));
  for (std::size_t i = 0; i <= from.size(); ++i) {
    cost[i][0] = i;
  }
  for (std::size_t j = 0; j <= to.size(); ++j) {
    cost[0][j] = j;
  }
  for (std::size_t i = 1; i <= from.size(); ++i) {
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t change = from[i - 1] == to[j - 1] ? 0 : 1;
      cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1, cost[i - 1][j - 1] + change});
      // The last two letters are each other's swapped: "ab" to "ba" costs cost[0][0] + 1 = 1,
      // where two changes would cost 2.
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        cost[i][j] = std::min(cost[i][j], cost[i - 2][j - 2] + 1);
      }
    }
  }
  return cost[from.size()][to.size()];
}

// What CLI11 would otherwise say in its own words, or not at all: an unknown option, an option
// where a value belongs (`--json --quiet` would write a file named "--quiet"), a value missing at
// the end, an argument that belongs to no option. Empty when the words are fine as far as this
// looks; the values themselves are checked by each option's own validator.
std::string wordsProblem(CLI::App& app, int argc, char** argv) {
  // Only for the suggestion after an unknown option. CLI11 keeps long names without their dashes,
  // so these are put back to compare with what was typed.
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      known.push_back("--" + name);
    }
  }
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word == "--help" || word == "-h" || word == "--version") {
      return "";  // they answer whatever else the line holds
    }
  }
  for (int at = 1; at < argc; ++at) {
    const std::string word = argv[at];
    // A value is skipped together with its option at the end of the loop, so a word met here
    // stands where an option belongs.
    if (!word.starts_with("-") || word == "-" || word == "--") {
      return fmt::format("unexpected argument '{}': every value follows its option", word);
    }
    const std::string name = word.substr(0, word.find('='));
    CLI::Option* option = name.size() > 1 ? app.get_option_no_throw(name) : nullptr;
    if (option == nullptr) {
      const std::string near = nearestOption(name, known);
      return fmt::format("unknown option {}{}", name,
                         near.empty() ? "" : fmt::format(" (did you mean {}?)", near));
    }
    // A flag. "--quiet=1" is refused with '=1' quoted, and a bare "--quiet" uses up no further
    // word.
    if (option->get_expected_max() == 0) {
      if (name.size() < word.size()) {
        return fmt::format("{} takes no value ('{}')", name, word.substr(name.size()));
      }
      continue;
    }
    if (name.size() + 1 == word.size()) {
      return fmt::format("{} is given no value after '=' ({})", name, option->get_type_name());
    }
    // "--limit=5" carries its own value, so the next word is read as an option again.
    if (name.size() < word.size()) {
      continue;
    }
    if (at + 1 == argc) {
      return fmt::format("{} needs a value ({})", name, option->get_type_name());
    }
    const std::string_view value = argv[at + 1];
    // Only two dashes are refused. The -5 of "--limit -5" goes through, so that readWholeNumber
    // can answer that it is below the smallest value.
    if (value.starts_with("--")) {
      return fmt::format(
          "{} needs a value ({}), not the option {}; a value that starts with -- is given as "
          "{}=VALUE",
          name, option->get_type_name(), value.substr(0, value.find('=')), name);
    }
    ++at;
  }
  return "";
}

}  // namespace

// Works on the decimal digits as text, so that no rounding of a floating-point number can make a
// fraction look whole or change a large value.
Reading<std::int64_t> readWholeNumber(std::string_view text, std::int64_t least,
                                      std::int64_t most) {
  const std::string range = fmt::format("a whole number from {} to {}", least, most);
  if (text.empty()) {
    return {.value = std::nullopt, .problem = "an empty value: give " + range};
  }
  std::string_view rest = text;
  // The sign is taken off so that a negative number is told it is below the range, not that it is
  // no number.
  const bool negative = rest.starts_with('-');
  if (negative) {
    rest.remove_prefix(1);
  }
  const std::string_view whole = takeDigits(rest);
  std::string_view fraction;
  const bool hasPoint = rest.starts_with('.');
  if (hasPoint) {
    rest.remove_prefix(1);
    fraction = takeDigits(rest);
  }
  std::string_view exponent;
  const bool hasExponent = rest.starts_with('e') || rest.starts_with('E');
  if (hasExponent) {
    rest.remove_prefix(1);
    exponent = takeDigits(rest);
  }
  // Refuses "", ".5", "1.", "1e", "1e-3" and "5x" alike. An exponent of at most three digits keeps
  // std::stoul from overflowing and the zeros appended below under a thousand.
  if (whole.empty() || !rest.empty() || (hasPoint && fraction.empty()) ||
      (hasExponent && (exponent.empty() || exponent.size() > 3))) {
    return {.value = std::nullopt,
            .problem = fmt::format("'{}' is not {} (such as 1000000 or 1e6)", text, range)};
  }
  // The digits, less the fraction's that the power of ten does not make whole.
  const std::size_t shift = exponent.empty() ? 0 : std::stoul(std::string(exponent));
  // The point is dropped here and the power of ten made up for it: 2.5e6 gives "25" and a shift of
  // 6, of which the fraction uses 1, so five zeros follow: 2500000.
  std::string digits = std::string(whole) + std::string(fraction);
  if (shift >= fraction.size()) {
    digits.append(shift - fraction.size(), '0');
  } else {
    // The fraction's digits left behind the point must be zeros: 1.50e1 cuts "0" from "150" and
    // gives 15, while 1.25e1 would cut "5" and is refused.
    const std::string_view cut =
        std::string_view(digits).substr(digits.size() - (fraction.size() - shift));
    if (cut.find_first_not_of('0') != std::string_view::npos) {
      return {.value = std::nullopt,
              .problem = fmt::format("'{}' is not a whole number: give {}", text, range)};
    }
    digits.resize(digits.size() - cut.size());
  }
  // Leading zeros go before the length is judged, so they don't count towards the 18 digits. The
  // last digit stays, so "000" becomes "0" and std::stoll has something to read.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // Beyond 18 digits it is past any bound the options have; the sign decides which end.
  std::int64_t value = 0;
  // Any 18 digits fit in 64 bits. A longer number becomes an extreme value that the comparisons
  // below refuse, which holds only while `least` and `most` themselves have no more than 18
  // digits.
  if (digits.size() > 18) {
    value = negative ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  } else {
    value = std::stoll(digits) * (negative ? -1 : 1);
  }
  if (value < least) {
    return {.value = std::nullopt,
            .problem = fmt::format("'{}' is below {}, the smallest it takes", text, least)};
  }
  if (value > most) {
    return {.value = std::nullopt,
            .problem = fmt::format("'{}' is above {}, the largest it takes", text, most)};
  }
  return {.value = value, .problem = ""};
}

Reading<double> readTime(std::string_view text) {
  const std::string forms = "seconds (90 or 90s), minutes (10m or 1.5m) or hours (2h)";
  std::string_view rest = text;
  const std::string_view whole = takeDigits(rest);
  std::string_view fraction;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    fraction = takeDigits(rest);
  }
  // 0 marks a unit that is not known, and is refused below with the other malformed texts.
  const double scale = rest.empty() || rest == "s" ? 1 : rest == "m" ? 60 : rest == "h" ? 3600 : 0;
  if (whole.empty() || scale == 0 ||
      (text.find('.') != std::string_view::npos && fraction.empty())) {
    return {.value = std::nullopt,
            .problem = text.empty() ? "an empty value: give " + forms
                                    : fmt::format("'{}' is not a time: give {}", text, forms)};
  }
  // The added "0" keeps a digit after the point when there is no fraction: "90" is read as 90.0,
  // and "1.5m" as 1.50 times 60, which is 90 seconds.
  const double seconds = std::stod(std::string(whole) + "." + std::string(fraction) + "0") * scale;
  if (!(seconds > 0)) {
    return {.value = std::nullopt,
            .problem = fmt::format("'{}' is no time at all: give more than 0 seconds", text)};
  }
  if (seconds > kSecondsInAYear) {
    return {.value = std::nullopt,
            .problem = fmt::format("'{}' is more than a year (8760h)", text)};
  }
  return {.value = seconds, .problem = ""};
}

std::string nearestOption(std::string_view unknown, const std::vector<std::string>& known) {
  std::string nearest;
  std::size_t nearestDistance = 3;  // more edits than this and it was not meant
  for (const std::string& name : known) {
    const std::size_t distance = editDistance(unknown, name);
    // Strictly less, so of several equally near names the first in `known` is kept.
    if (distance < nearestDistance) {
      nearest = name;
      nearestDistance = distance;
    }
  }
  // Under three characters there is no letter after "--", and such a start would fit every long
  // option.
  if (!nearest.empty() || unknown.size() < 3) {
    return nearest;
  }
  // A start of one option's name alone.
  for (const std::string& name : known) {
    // "--repeti" is too many edits from "--repetitions" but starts it. "--check" starts both
    // "--checkpoint" and "--checkpoint-every", so neither is suggested.
    if (name.starts_with(unknown)) {
      if (!nearest.empty()) {
        return "";
      }
      nearest = name;
    }
  }
  return nearest;
}

// Rewrites the text as plain digits ("1e6" becomes "1000000") for CLI11 to convert to the target's
// type. It must be attached with transform, since check would run it on a copy and lose the
// rewriting. The bounds are captured by value because the validator outlives this call.
CLI::Validator wholeNumberFrom(std::int64_t least, std::int64_t most) {
  return CLI::Validator(
      [least, most](std::string& text) {
        const Reading<std::int64_t> reading = readWholeNumber(text, least, most);
        if (reading.value) {
          text = std::to_string(*reading.value);
        }
        return reading.problem;
      },
      "", "");
}

// The text is read twice: the check refuses a bad one with its message, and the callback, which
// runs after the checks, reads it again to store the seconds.
CLI::Option* addTimeOption(CLI::App& app, const std::string& name, std::optional<double>& seconds,
                           const std::string& description) {
  return app
      .add_option_function<std::string>(
          name, [&seconds](const std::string& text) { seconds = readTime(text).value; },
          description)
      ->type_name("TIME")
      ->check(CLI::Validator([](std::string& text) { return readTime(text).problem; }, "", ""));
}

// A rule between options, which no validator of a single one can see. An empty `file` does mean
// that --checkpoint was not given, as addFileOption refuses an empty name.
std::string CheckpointOptions::problem() const {
  return file.empty() && (everySeconds || fresh)
             ? "--checkpoint-every and --fresh go with --checkpoint FILE (see --help)"
             : "";
}

void addCheckpointOptions(CLI::App& app, CheckpointOptions& targets, const std::string& fileHelp,
                          const std::string& everyHelp) {
  addFileOption(app, "--checkpoint", targets.file, fileHelp);
  // everySeconds stays empty unless the option is given, which lets problem() tell an explicit
  // interval from the default one.
  addTimeOption(app, "--checkpoint-every", targets.everySeconds, everyHelp);
  app.add_flag("--fresh", targets.fresh, "with --checkpoint, start over and replace FILE");
}

CLI::Option* addFileOption(CLI::App& app, const std::string& name, std::string& path,
                           const std::string& description) {
  return app.add_option(name, path, description)
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& file) -> std::string {
            if (file.empty()) {
              return "an empty file name";
            }
            // Judges the name alone; whether the file can be written is not tried here.
            return file == "-" ? "standard output carries the search's output; give a file" : "";
          },
          "", ""));
}

std::string choiceProblem(const std::string& text, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), text) != names.end()) {
    return "";
  }
  if (names.size() == 1) {
    return fmt::format("'{}' is not {}, the one choice", text, names.front());
  }
  std::string listed;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // Three names are joined as "auto, always or never", two as "auto or never".
    listed += (index == 0 ? "" : index + 1 == names.size() ? " or " : ", ") + names[index];
  }
  return fmt::format("'{}' is not a choice: give {}", text, listed);
}

void addSearchOptions(CLI::App& app, SearchOptions& targets, const std::string& version) {
  // CLI11 copies these defaults into an option as it is added, so they must be set before the
  // first one. Without TakeLast, a repeated option that takes one value would be an error.
  app.option_defaults()->always_capture_default()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast);
  addWholeNumberOption(app, "--limit", targets.limit, 2, kLargestLimit,
                       "end of the range, from 2 to 2147483648 (1e6 is 1000000)");
  app.add_option("--path", targets.path,
                 "trial-division path: " + pathNames() +
                     " (the plain reference loop); default: the best this processor supports")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& name) -> std::string {
            const CheckPath* path = findCheckPath(name);
            if (path == nullptr) {
              return "unknown path '" + name + "' (paths: " + pathNames() + ")";
            }
            // A known path can still need instructions this processor lacks; refusing it here ends
            // the program before a search starts.
            return path->isSupported() ? ""
                                       : "path '" + name + "' is not supported by this processor";
          },
          "", ""));
  // 0 leaves the driver's thread to do all the checks. `workers` stays empty when the option is
  // not given, which is how the default differs from 0.
  addWholeNumberOption(app, "--workers", targets.workers, 0, 1024,
                       "worker threads beside the driver's, which runs checks too, from 0 to "
                       "1024; default: one fewer than the processors it may use");
  addWholeNumberOption(app, "--repetitions", targets.repetitions, 1, 1'000'000,
                       "searches in a row; the report gives each and their spread");
  app.add_flag("--quiet", targets.quiet, "write no search output (the search is still checked)");
  app.add_flag("--stats", targets.stats,
               "name: value lines on standard error in place of the report");
  addFileOption(app, "--json", targets.jsonPath, "also write the whole report as JSON to FILE");
  app.set_version_flag("--version", version);
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, std::string_view program,
                                    const std::string& version, bool speaks) {
  // Comes before CLI11's parse, which would otherwise stop at the same mistakes with its own
  // wording.
  if (const std::string problem = wordsProblem(app, argc, argv); !problem.empty()) {
    // A process that does not speak still returns the same status, so that all ranks given one
    // command line end alike.
    if (speaks) {
      complain(program, problem + " (see --help)");
    }
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version arrive as exceptions derived from CLI::ParseError, so they must be caught
    // before it or they would count as usage errors.
    return speaks ? writeToStandardOutput(program, app.help()) : 0;
  } catch (const CLI::CallForVersion&) {
    return speaks ? writeToStandardOutput(program, version + "\n") : 0;
  } catch (const CLI::ParseError& error) {
    if (speaks) {
      std::string message = error.what();
      // CLI11's message may span several lines; a usage error is kept to one.
      std::replace(message.begin(), message.end(), '\n', ' ');
      complain(program, message + " (see --help)");
    }
    return 2;
  }
  return std::nullopt;
}

}  // namespace primesearch::measure
