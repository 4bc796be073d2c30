// primesearch-bench: the search of primesearch at any limit, for measuring machines and for the
// project's own process-level tests. Standard output is byte for byte what primesearch would print
// for that limit; figures go to standard error.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "search/program.hpp"

namespace {

constexpr std::string_view kProgram = "primesearch-bench";
// The limit itself is excluded from the search, so the largest candidate is 2^31 - 1, which still
// fits the 32-bit lanes of the vector paths. The help text and the error message in main spell
// this bound out and must change with it.
constexpr std::int64_t kLargestLimit = std::int64_t{1} << 31;
constexpr std::int64_t kMostWorkers = 1024;

constexpr std::string_view kHelp =
    R"(usage: primesearch-bench [--limit N] [--path NAME] [--workers N] [--stats]

Runs the primesearch search over the candidates from 2 up to, not including, N, and prints
to standard output exactly what primesearch prints for that limit: a line with the
candidate reached each time another 10,000 primes have been collected, then every prime
found, in order of receipt, on one line.

  --limit N     end of the range, from 2 to 2147483648 (default 50000000)
  --path NAME   trial-division path: avx2, portable or scalar (the plain reference loop);
                default: the best one this processor supports
  --workers N   worker threads beside the driver's, which runs checks too: from 0 to
                1024 (default: one fewer than the processors it may run on, at most 19)
  --stats       after the search, write name: value figures to standard error: path,
                workers, wall_seconds, cpu_seconds, candidates, primes, divisions,
                divisions_per_second, longest_poll_gap_seconds
  --help        show this text
)";

// Writes to standard error, keeping standard output for the search's own text, and returns the
// exit status so that main can return the call directly.
[[nodiscard]] int usageError(const std::string& message) {
  std::fprintf(stderr, "%.*s: %s (see --help)\n", static_cast<int>(kProgram.size()),
               kProgram.data(), message.c_str());
  return 2;
}

// Gives a value only when the whole text is a decimal integer within [lowest, highest], both ends
// included.
std::optional<std::int64_t> parseInteger(std::string_view text, std::int64_t lowest,
                                         std::int64_t highest) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty text or an overflow sets the error; "12x" parses as 12 but leaves `end` short of the
  // text's end, so it is refused too.
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > highest) {
    return std::nullopt;
  }
  return value;
}

std::string pathNames() {
  std::string names;
  for (const primesearch::CheckPath& path : primesearch::checkPaths()) {
    names += names.empty() ? "" : ", ";
    names += path.name;
  }
  return names;
}

}  // namespace

// Options are taken left to right: a repeated one overrides the earlier, and the first error or
// --help ends the run, so "--limit 1 --help" reports the limit.
int main(int argc, char** argv) {
  primesearch::ProgramOptions options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view option = argv[index];
    if (option == "--help") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (option == "--stats") {
      options.stats = true;
      continue;
    }
    // Tested before the value is looked for, so a misspelt last option is called unknown, not
    // short of a value. The final else below relies on it: only --path can get there.
    if (option != "--limit" && option != "--path" && option != "--workers") {
      return usageError("unknown option '" + std::string(option) + "'");
    }
    if (index + 1 == argc) {
      return usageError(std::string(option) + " needs a value");
    }
    // Whatever comes next is the value, even another option: "--limit --stats" fails as a bad
    // integer.
    const std::string_view value = argv[++index];
    if (option == "--limit") {
      const auto limit = parseInteger(value, 2, kLargestLimit);
      if (!limit) {
        return usageError("--limit takes an integer from 2 to 2147483648, not '" +
                          std::string(value) + "'");
      }
      options.settings.limit = *limit;
    } else if (option == "--workers") {
      const auto workers = parseInteger(value, 0, kMostWorkers);
      if (!workers) {
        return usageError("--workers takes an integer from 0 to 1024, not '" + std::string(value) +
                          "'");
      }
      // The range check has ruled out negatives, which this cast would turn into huge counts.
      options.workers = static_cast<std::size_t>(*workers);
    } else {
      options.path = primesearch::findCheckPath(value);
      if (options.path == nullptr) {
        return usageError("unknown path '" + std::string(value) + "' (paths: " + pathNames() + ")");
      }
      // A path can be built in and found by name although this processor lacks its instructions,
      // so it is refused before any check runs.
      if (!options.path->isSupported()) {
        return usageError("path '" + std::string(value) + "' is not supported by this processor");
      }
    }
  }
  return primesearch::runSearchProgram(kProgram, options);
}
