/*
 * Defines the search options and turns a parse into either an exit status or leave to go on.
 * addSearchOptions() binds the options to the caller's variables and attaches their checks;
 * parseCommandLine() then runs them, and the values are in place when it returns nothing. Help and
 * version text goes to standard output, usage errors through complain().
 */
#include "measure/command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "search/output.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {

namespace {

// 2^31 is one past the largest 32-bit signed integer, so the shift is made in 64 bits.
constexpr std::int64_t kLargestLimit = std::int64_t{1} << 31;

std::string pathNames() {
  std::string names;
  for (const CheckPath& path : checkPaths()) {
    names += (names.empty() ? "" : ", ") + std::string(path.name);
  }
  return names;
}

int writeToStandardOutput(std::string_view program, std::string_view text) {
  OutputWriter out(STDOUT_FILENO);
  out.write(text);
  return reportWriteError(program, out) ? 1 : 0;
}

}  // namespace

void addSearchOptions(CLI::App& app, const SearchOptionTargets& targets,
                      const std::string& version) {
  // Must come before the options, since it applies to those added after it. Each then captures its
  // target's present value as the default shown in the help, so the targets must be set
  // beforehand.
  app.option_defaults()->always_capture_default();
  app.add_option("--limit", targets.limit, "end of the range, from 2 to 2147483648")
      ->check(CLI::Range(std::int64_t{2}, kLargestLimit));
  app.add_option("--path", targets.path,
                 "trial-division path: " + pathNames() +
                     " (the plain reference loop); default: the best this processor supports")
      ->check([](const std::string& name) -> std::string {
        // An empty string accepts the name; any other text is the error shown. A path that exists
        // but cannot run here gets a message of its own.
        const CheckPath* path = findCheckPath(name);
        if (path == nullptr) {
          return "unknown path '" + name + "' (paths: " + pathNames() + ")";
        }
        return path->isSupported() ? "" : "path '" + name + "' is not supported by this processor";
      });
  app.add_option("--workers", targets.workers,
                 "worker threads beside the driver's, which runs checks too, from 0 to 1024; "
                 "default: one fewer than the processors it may run on, at most 19")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1024}));
  app.add_option("--repetitions", targets.repetitions,
                 "searches in a row; the report gives each and their spread")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1'000'000}));
  app.add_flag("--quiet", targets.quiet, "write no search output (the search is still checked)");
  app.add_flag("--stats", targets.stats,
               "name: value lines on standard error in place of the report");
  app.add_option("--json", targets.jsonPath, "also write the whole report as JSON to FILE")
      ->type_name("FILE")
      ->check([](const std::string& file) -> std::string {
        return file == "-" ? "standard output carries the search's output; give a file" : "";
      });
  app.set_version_flag("--version", version);
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, std::string_view program,
                                    const std::string& version, bool speaks) {
  // In CLI11 the help and version requests are ParseErrors too, so their handlers must come before
  // the general one, which would return 2 for them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return speaks ? writeToStandardOutput(program, app.help()) : 0;
  } catch (const CLI::CallForVersion&) {
    return speaks ? writeToStandardOutput(program, version + "\n") : 0;
  } catch (const CLI::ParseError& error) {
    if (speaks) {
      std::string message = error.what();
      // The parser's message may hold line breaks; replacing them keeps the usage error on one
      // line.
      std::replace(message.begin(), message.end(), '\n', ' ');
      complain(program, message + " (see --help)");
    }
    return 2;
  }
  return std::nullopt;
}

}  // namespace primesearch::measure
