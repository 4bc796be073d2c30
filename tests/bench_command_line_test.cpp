// The bench's command line: what it accepts, and what it says of what it refuses.

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <vector>

#include "processes.hpp"
#include "report/command_line.hpp"

namespace primesearch {
namespace {

using measure::nearestOption;
using measure::readTime;
using measure::readWholeNumber;
using testing::Finished;
using testing::run;

// These tests check the command line at two levels. The readers of numbers, times and option names
// are called directly with tables of accepted and refused texts. The bench itself is then run as a
// separate process through run(), and judged by its exit status, standard output and standard
// error. Refusals go through expectRefused(), which wants the whole message, while the direct
// tests look for a part of it.
const std::string kBench = PRIMESEARCH_BENCH_EXE;

TEST(CommandLineTest, WholeNumbersInDigitsOrWithAPowerOfTen) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* problem;  // a part of the message
  };
  // A fraction is accepted when the power of ten makes it whole: 12.50e1 is 125, but 1.25e1 is
  // 12.5 and refused. The number of 23 nines does not fit 64 bits, and must still be reported as
  // above the largest, not as malformed.
  const std::vector<Case> cases = {
      {"2", 2, ""},
      {"2147483648", 2147483648, ""},
      {"007", 7, ""},
      {"1e6", 1'000'000, ""},
      {"2.5e6", 2'500'000, ""},
      {"2.0", 2, ""},
      {"12.50e1", 125, ""},
      {"1", std::nullopt, "'1' is below 2, the smallest"},
      {"-5", std::nullopt, "'-5' is below 2"},
      {"2147483649", std::nullopt, "'2147483649' is above 2147483648, the largest"},
      {"3e9", std::nullopt, "is above 2147483648"},
      {"99999999999999999999999", std::nullopt, "is above 2147483648"},
      {"1.5", std::nullopt, "'1.5' is not a whole number"},
      {"1.25e1", std::nullopt, "'1.25e1' is not a whole number"},
      {"12x", std::nullopt, "'12x' is not a whole number from 2 to 2147483648"},
      {"1e", std::nullopt, "is not a whole number"},
      {"1.", std::nullopt, "is not a whole number"},
      {"0x10", std::nullopt, "is not a whole number"},
      {"+5", std::nullopt, "is not a whole number"},
      {"1e-3", std::nullopt, "is not a whole number"},
      {"", std::nullopt, "an empty value"},
  };
  for (const Case& each : cases) {
    // Both bounds are inclusive: 2 and 2147483648 (2^31) are read, while 1 and 2147483649 are
    // refused.
    const measure::Reading<std::int64_t> reading =
        readWholeNumber(each.text, 2, std::int64_t{1} << 31);
    EXPECT_EQ(each.value, reading.value) << each.text;
    // An accepted text must leave the problem empty. For a refused one the table holds only a
    // piece of the message, hence the search in place of a comparison.
    if (each.value) {
      EXPECT_EQ("", reading.problem) << each.text;
    } else {
      EXPECT_NE(std::string::npos, reading.problem.find(each.problem))
          << each.text << ": " << reading.problem;
    }
  }
}

TEST(CommandLineTest, TimesInSecondsMinutesOrHours) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
    const char* problem;
  };
  // The longest time is a year of 365 days: 8760h is 8760 * 3600 = 31536000 seconds and passes,
  // and one hour more does not. "inf" and "1e3" are texts that strtod() would take as numbers, so
  // the reader has to be stricter than that.
  const std::vector<Case> cases = {
      {"3", 3, ""},
      {"90s", 90, ""},
      {"0.5", 0.5, ""},
      {"1.5m", 90, ""},
      {"10m", 600, ""},
      {"2h", 7200, ""},
      {"8760h", 31'536'000, ""},
      {"0", std::nullopt, "'0' is no time at all"},
      {"0.0s", std::nullopt, "no time at all"},
      {"8761h", std::nullopt, "more than a year"},
      {"3x", std::nullopt, "'3x' is not a time: give seconds (90 or 90s), minutes"},
      {"10 m", std::nullopt, "is not a time"},
      {"1h30m", std::nullopt, "is not a time"},
      {"m", std::nullopt, "is not a time"},
      {"1.", std::nullopt, "is not a time"},
      {"-3", std::nullopt, "is not a time"},
      {"inf", std::nullopt, "is not a time"},
      {"1e3", std::nullopt, "is not a time"},
      {"", std::nullopt, "an empty value"},
  };
  for (const Case& each : cases) {
    const measure::Reading<double> reading = readTime(each.text);
    // Comparing doubles exactly is sound here, since every expected value, 0.5 included, has an
    // exact binary form.
    EXPECT_EQ(each.seconds, reading.value) << each.text;
    if (!each.seconds) {
      EXPECT_NE(std::string::npos, reading.problem.find(each.problem))
          << each.text << ": " << reading.problem;
    }
  }
}

TEST(CommandLineTest, AnUnknownOptionIsMatchedToTheNearestKnownOne) {
  const std::vector<std::string> known = {"--limit", "--json",  "--path",
                                          "--plot",  "--stats", "--stop-on-error"};
  // An empty second string means that no suggestion is made. "--st" begins both --stats and
  // --stop-on-error, so neither may be picked, whereas "--lim" begins --limit alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--limt", "--limit"},   // a letter left out
      {"--lmiit", "--limit"},  // two swapped
      {"--jsno", "--json"},   {"--Limit", "--limit"},
      {"--lim", "--limit"},  // the start of one name alone
      {"--st", ""},          // the start of two
      {"--verbose", ""},      {"-x", ""},
  };
  for (const auto& [unknown, nearest] : cases) {
    EXPECT_EQ(nearest, nearestOption(unknown, known)) << unknown;
  }
}

// The status, standard output and standard error of a bad command line.
void expectRefused(const std::vector<std::string>& arguments, const std::string& message) {
  const Finished finished = run(kBench, arguments);
  // The arguments are joined only to name the case when an expectation fails; the bench receives
  // them as separate strings, so an empty one stays an argument of its own.
  std::string line;
  for (const std::string& argument : arguments) {
    line += " " + argument;
  }
  // Status 2 marks a refused command line. Standard output must stay empty, and standard error
  // must equal the one line exactly, so a second message or a missing hint at --help fails the
  // case.
  EXPECT_TRUE(finished.exitedWith(2)) << line << ": " << finished.status;
  EXPECT_EQ("", finished.out) << line;
  EXPECT_EQ("primesearch-bench: " + message + " (see --help)\n", finished.err) << line;
}

TEST(BenchCommandLineTest, BadCommandLinesAreRefusedWithWhatWasWrong) {
  // An option followed by another option must not swallow it as its value, and "--json=" is told
  // apart from an empty argument after --json. The empty --plot name comes with --sweep-workers
  // because --plot without a sweep or a duration is refused for a different reason, as the last
  // case shows.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--json", "--quiet"},
       "--json needs a value (FILE), not the option --quiet; a value that starts with -- is given "
       "as --json=VALUE"},
      {{"--json", "--limit", "100000"},
       "--json needs a value (FILE), not the option --limit; a value that starts with -- is given "
       "as --json=VALUE"},
      {{"--limit"}, "--limit needs a value (N)"},
      {{"--json="}, "--json is given no value after '=' (FILE)"},
      {{"--json", ""}, "--json: an empty file name"},
      {{"--plot", "", "--sweep-workers", "1"}, "--plot: an empty file name"},
      {{"--progress", "yes"}, "--progress: 'yes' is not a choice: give auto, always or never"},
      {{"--verify", "all"}, "--verify: 'all' is not each, the one choice"},
      {{"--limit", "1.5"},
       "--limit: '1.5' is not a whole number: give a whole number from 2 to 2147483648"},
      {{"--limit=abc"},
       "--limit: 'abc' is not a whole number from 2 to 2147483648 (such as 1000000 or 1e6)"},
      {{"--workers", "1025"}, "--workers: '1025' is above 1024, the largest it takes"},
      {{"--repetitions", "0"}, "--repetitions: '0' is below 1, the smallest it takes"},
      {{"--limt", "100"}, "unknown option --limt (did you mean --limit?)"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--quiet=maybe"}, "--quiet takes no value ('=maybe')"},
      {{"-h=3"}, "-h takes no value ('=3')"},
      {{"100"}, "unexpected argument '100': every value follows its option"},
      {{"--duration", "0"}, "--duration: '0' is no time at all: give more than 0 seconds"},
      {{"--duration", "3x"},
       "--duration: '3x' is not a time: give seconds (90 or 90s), minutes (10m or 1.5m) or hours "
       "(2h)"},
      {{"--sweep-workers", "1,2,1"}, "--sweep-workers: the count 1 is given twice"},
      {{"--sweep-workers", "1,,2"}, "--sweep-workers: '1,,2' is not a list such as 1,2,4,8 or all"},
      {{"--sweep-workers", "0"},
       "--sweep-workers: the count of threads '0' is below 1, the smallest it takes"},
      {{"--stop-on-error"},
       "--stop-on-error stops at a wrong verdict, which only --verify each finds: give --verify "
       "each too"},
      {{"--plot", "chart.svg"},
       "--plot draws a sweep or a soak's timeline: give --sweep-workers or --duration too"},
  };
  for (const auto& [arguments, message] : cases) {
    expectRefused(arguments, message);
  }
}

TEST(BenchCommandLineTest, HelpShowsEachOptionsKindInPlainWords) {
  const Finished finished = run(kBench, {"--help"});
  ASSERT_TRUE(finished.exitedWith(0));
  for (const char* shown : {"--limit N", "--progress auto|always|never", "--duration TIME",
                            "--json FILE", "--verify each", "--sweep-workers LIST"}) {
    EXPECT_NE(std::string::npos, finished.out.find(shown)) << shown;
  }
  // The parser's own notation for ranges, sets and maps.
  for (const char* internal : {"->", "{", " in [", " INT", "UINT", " TEXT", "ENUM"}) {
    EXPECT_EQ(std::string::npos, finished.out.find(internal)) << internal << "\n" << finished.out;
  }
}

TEST(BenchCommandLineTest, AcceptedFormsRunTheSearchTheyName) {
  // 3e3 is 3000, and a later --limit counts over an earlier one; a bare number is seconds, enough
  // of them for the first pass to end before the soak does under a sanitizer on a busy machine (a
  // soak's time ends the pass in progress).
  const Finished finished = run(kBench, {"--limit", "7", "--limit", "3e3", "--duration", "1",
                                         "--verify", "each", "--stop-on-error", "--stats"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  // A limit of 3000 gives 3000 - 2 = 2998 candidates, so a run that kept the first limit of 7
  // would fail here. The line breaks on both sides make the whole line match, not a longer number
  // that starts the same way.
  EXPECT_NE(std::string::npos, finished.err.find("\ncandidates: 2998\n")) << finished.err;
  // The presence of this line shows that --duration took effect; the number of passes depends on
  // the machine and is left unchecked.
  EXPECT_NE(std::string::npos, finished.err.find("\nsoak_passes: ")) << finished.err;
}

TEST(BenchCommandLineTest, ASweepPastTheProcessorsIsWarnedOf) {
  cpu_set_t allowed;
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has. The bench inherits the mask when it is started, so its own count should agree
  // with the one in the expected warning.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  const int processors = CPU_COUNT(&allowed);
  // One more than the processors is the smallest count past them. It is at least 2, so it never
  // repeats the 1 before it in the list, which would be refused as given twice.
  const std::string past = std::to_string(processors + 1);
  const Finished finished =
      run(kBench, {"--limit", "3000", "--sweep-workers", "1," + past, "--stats"});
  // Too many threads earn a warning, not a refusal: the sweep still runs and the status is 0.
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_NE(std::string::npos,
            finished.err.find("primesearch-bench: warning: the sweep's " + past +
                              " threads are more than the " + std::to_string(processors) +
                              " processors it may run on"))
      << finished.err;
}

}  // namespace
}  // namespace primesearch
