// The two programs as a user runs them: output, exit status and standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "processes.hpp"
#include "search_output.hpp"

namespace primesearch {
namespace {

using testing::execute;
using testing::Finished;
using testing::kSanitized;
using testing::PrimeSieve;
using testing::readAll;
using testing::run;
using testing::SearchOutput;
using testing::temporaryFile;

// Runs the program with standard output into a pipe whose reader goes away after the first line,
// as `program | head -n 1` does, and returns its wait status.
int runIntoClosingPipe(const std::string& program, const std::vector<std::string>& arguments,
                       bool sigpipeIgnored) {
  // Element 0 is the read end and element 1 the write end. Which process closes which end, and
  // when, decides whether the program meets a broken pipe or the test hangs.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Set in the child alone, so the test process keeps its own handling of the signal.
    if (sigpipeIgnored) {
      std::signal(SIGPIPE, SIG_IGN);  // inherited across exec
    }
    // The child closes both original ends once standard output refers to the pipe. If it kept the
    // read end, the pipe would still have a reader after the parent left, and a full pipe would
    // block the program instead of breaking.
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execute(program, arguments);
  }
  // While the parent held a write end, the loop below would never see end of file from a program
  // that stops before printing a newline.
  close(pipeEnds[1]);
  char byte = 0;
  // Reading byte by byte stops right after the first newline; a larger read could swallow more of
  // the output than one line.
  while (read(pipeEnds[0], &byte, 1) == 1 && byte != '\n') {
  }
  // This drops the last reader, so the program's next write fails. It has to come before the wait:
  // with the reader still open but idle, a program facing a full pipe would never end.
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Both macros come from the build and hold the paths of the programs under test. The paths go to
// execv, which does not search PATH.
const std::string kSearch = PRIMESEARCH_EXE;
const std::string kBench = PRIMESEARCH_BENCH_EXE;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. A test
// that expects one line therefore also expects its closing newline.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// There are 78,498 primes below 1,000,000. The two counts give a readable failure first; the
// comparison with the sieve then checks the parsed output itself.
TEST(ProgramsTest, BenchPrintsEveryPrimeBelowAMillionWithSevenProgressLines) {
  const Finished finished = run(kBench, {"--limit", "1000000"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("...... PASSED\n")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  EXPECT_EQ(78'498U, output.list.size());
  EXPECT_EQ(7U, output.progress.size());
  testing::expectSearchOutput(output, 1'000'000, 10'000, PrimeSieve(1'000'000));
}

// The limit is exclusive: 2 leaves no candidate and an empty list, 3 leaves the single candidate
// 2. At 30 the whole output is still one line, so no progress line accompanies the list.
TEST(ProgramsTest, BenchOutputFormatAtTinyLimits) {
  EXPECT_EQ("[]\n", run(kBench, {"--limit", "2"}).out);
  EXPECT_EQ("[2]\n", run(kBench, {"--limit", "3"}).out);
  const Finished finished = run(kBench, {"--limit", "30"});
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  EXPECT_EQ(1U, lineCount(finished.out));
  testing::expectSearchOutput(output, 30, 10'000, PrimeSieve(30));
}

// Both forced paths must report the same exact number of divisions, the one the sieve works out
// without dividing. Below 10, for example, the candidates 2 to 9 cost 0, 1, 1, 3, 1, 5, 1 and 2
// divisions, 14 in all.
TEST(ProgramsTest, StatsReportTheForcedPathAndExactDivisions) {
  constexpr int kLimit = 20'000;
  for (const char* path : {"scalar", "portable"}) {
    const Finished finished =
        run(kBench, {"--limit", std::to_string(kLimit), "--path", path, "--stats"});
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(std::string("path: ") + path + "\n"));
    const std::string divisions =
        "divisions: " + std::to_string(PrimeSieve(kLimit).divisionsBelow(kLimit)) + "\n";
    EXPECT_NE(std::string::npos, finished.err.find(divisions)) << finished.err;
    // Entries that end in a newline pin the value as well as the name: the candidates 2 to 19,999
    // number 19,998, and 2,262 of them are prime. The others depend on the machine or the timing,
    // so their names alone are checked.
    for (const char* name :
         {"workers_beside_driver: ", "wall_seconds: ", "cpu_seconds: ", "candidates: 19998\n",
          "longest_poll_gap_seconds: ", "primes: 2262\n", "divisions_per_second: "}) {
      EXPECT_NE(std::string::npos, finished.err.find(name)) << name;
    }
    // Figures never reach standard output.
    EXPECT_EQ(run(kBench, {"--limit", std::to_string(kLimit), "--path", path}).out.size(),
              finished.out.size());
  }
}

// Runs the bench with an address-space limit under which only some worker threads, each with a
// stack of 1 GiB, can be started.
Finished runWithRoomForThreads(std::size_t addressSpaceKiB,
                               const std::vector<std::string>& arguments) {
  // With -c, the shell takes the word after the script as $0 and the rest as "$@", so the
  // arguments need no quoting of their own. Because of exec the bench replaces the shell, and the
  // status returned is the bench's. Both ulimit figures are in KiB: 1,048,576 KiB is the 1 GiB
  // stack, which new threads take as their default size.
  std::vector<std::string> shell = {"-c",
                                    "ulimit -s 1048576 && ulimit -v " +
                                        std::to_string(addressSpaceKiB) + " && exec \"$0\" \"$@\"",
                                    kBench};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run("/bin/sh", shell);
}

// 4,500,000 KiB is about 4.3 GiB, room for at most four stacks of 1 GiB, so eight workers cannot
// all start. The search must say so at the very start of standard error, yet succeed and print the
// same output as with a full crew.
TEST(ProgramsTest, ASearchRunsOnTheWorkersThatCouldBeStarted) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  }
  constexpr std::int64_t kLimit = 100'000;
  const Finished finished =
      runWithRoomForThreads(4'500'000, {"--limit", std::to_string(kLimit), "--workers", "8"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_EQ(0U, finished.err.find("primesearch-bench: started only ")) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find(" of 8 worker threads")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
}

// 900,000 KiB is less than one stack of 1 GiB, so not even the first worker fits. The refusal must
// come before anything reaches standard output.
TEST(ProgramsTest, ASearchWithoutAnyWorkerItAskedForEndsWithOneLineAndStatusOne) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  }
  const Finished finished = runWithRoomForThreads(900'000, {"--limit", "1000", "--workers", "8"});
  EXPECT_TRUE(finished.exitedWith(1)) << finished.status;
  EXPECT_EQ(1U, lineCount(finished.err)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("cannot start any worker thread")) << finished.err;
  EXPECT_EQ("", finished.out);
}

// Status 2 marks a command line that is refused, while failures during a run end with status 1.
// The cases cover missing, malformed and out-of-range values, unknown words, files that cannot be
// opened, and options that contradict each other.
TEST(ProgramsTest, BadBenchOptionsAreRefusedWithOneLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--limit"},
      {"--limit", "1"},
      {"--limit", "2147483649"},
      {"--limit", "12x"},
      {"--limit", "-5"},
      {"--limit", ""},
      {"--path", "nope"},
      {"--workers", "-1"},
      {"--bogus"},
      {"extra"},
      {"--limit=abc"},
      {"--json", "-"},
      {"--json", "/nonexistent-directory/report.json"},
      {"--repetitions", "0"},
      {"--duration", "3s", "--repetitions", "5"},
      {"--duration", "3s", "--sweep-workers", "1,2"},
      {"--task-limit", "0"},
      {"--task-limit", "21"},
      {"--output", "-"},
      {"--output", "/nonexistent-directory/primes.txt"},
      {"--output", "/tmp/primesearch-unwritten.txt", "--quiet"},
      {"--output", "/tmp/primesearch-unwritten.txt", "--sweep-workers", "1,2"},
  };
  for (const auto& arguments : cases) {
    const Finished finished = run(kBench, arguments);
    EXPECT_TRUE(finished.exitedWith(2)) << arguments[0];
    EXPECT_EQ("", finished.out) << arguments[0];
    EXPECT_EQ(1U, lineCount(finished.err)) << finished.err;
  }
  // The last two cases name a writable path but fail for another reason, so the output file must
  // not be created before all options have been judged. The check needs the path to be free when
  // the test starts.
  EXPECT_NE(0, access("/tmp/primesearch-unwritten.txt", F_OK)) << "a refused run made its output";
}

// "name: value" lines as a map.
std::map<std::string, std::string> statsLines(const std::string& text) {
  // Splits each line at its first ": " and skips lines without one, so prose between the figures
  // does no harm. "path: scalar\nnote\n" yields the single entry path = scalar. A name that occurs
  // twice keeps its last value.
  std::map<std::string, std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // Without a final newline `end` is npos; the length is then huge and substr cuts it at the end
    // of the text.
    const std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    // The npos case needs its own branch: npos + 1 wraps to 0 and would start the loop again from
    // the beginning.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// One process produces the search output, the stats lines and the JSON report, so their figures
// describe the same runs and can be compared, timings included. Separate processes would agree on
// the exact counts but not on the times.
TEST(ProgramsTest, TheJsonReportAgreesWithTheStatsLinesOfTheSameRuns) {
  constexpr std::int64_t kLimit = 300'000;
  char name[] = "/tmp/primesearch-report-XXXXXX";
  // mkstemp fills in the X's of the writable array and creates the file. Its descriptor is closed
  // at once because the bench opens the report by name.
  close(mkstemp(name));
  const Finished finished = run(
      kBench, {"--limit", std::to_string(kLimit), "--repetitions", "3", "--stats", "--json", name});
  std::ifstream file(name);
  // With exceptions turned off, a missing or broken report becomes a discarded value. The file can
  // then be removed before the first ASSERT, which would leave the test early and skip the
  // removal.
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(name);
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  ASSERT_FALSE(report.is_discarded());

  // Standard output carries one search's output, whatever the repetitions.
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));

  EXPECT_EQ(3, report["schema"]);
  EXPECT_EQ("passed", report["verdict"]);
  EXPECT_EQ(false, report["interrupted"]);
  // What a pipeline files the report under: when, where, how and from which commit.
  const std::string started = report["started_at_utc"];
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << started;
  EXPECT_FALSE(report["host"].get<std::string>().empty());
  // The command line is recorded whole, the program first. The report's name is expected last, so
  // an argument added after it in the call above would break the second check.
  EXPECT_EQ(kBench, report["command_line"][0]);
  EXPECT_EQ(name, report["command_line"].back());
  const std::string commit = report["program"]["commit"];
  // The commit may be empty; when it is given it must be a full 40-digit hexadecimal hash.
  EXPECT_TRUE(commit.empty() || std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
  // The count and the list must tell the same story: a list such as "0-3" or "0,2" names several
  // processors and needs a separator, while "5" names one and has none.
  EXPECT_EQ(report["context"]["processors_allowed"].get<std::size_t>() > 1,
            report["context"]["processors_allowed_list"].get<std::string>().find_first_of(",-") !=
                std::string::npos);
  EXPECT_EQ(kLimit, report["settings"]["limit"]);
  ASSERT_EQ(3U, report["runs"].size());
  // The exact count is required twice for each run: as the run's total and as the sum over its
  // threads. How the threads share the work may vary from run to run, but the sum may not.
  const std::int64_t exact = PrimeSieve(kLimit).divisionsBelow(kLimit);
  for (const nlohmann::json& oneRun : report["runs"]) {
    EXPECT_EQ(exact, oneRun["divisions"]);
    EXPECT_EQ("passed", oneRun["verdict"]);
    std::int64_t threadDivisions = 0;
    for (const nlohmann::json& thread : oneRun["threads"]) {
      threadDivisions += thread["divisions"].get<std::int64_t>();
    }
    EXPECT_EQ(exact, threadDivisions);
  }
  for (const char* key :
       {"cpu_model", "processors_online", "processors_allowed", "path", "instruction_sets",
        "kernel", "compiler", "build_type", "load_average", "warnings"}) {
    EXPECT_TRUE(report["context"].contains(key)) << key;
  }
  for (const char* key :
       {"wall_seconds_spread", "divisions_per_second_spread", "efficiency_fraction_spread"}) {
    for (const char* figure : {"median", "min", "max", "mean", "stddev"}) {
      EXPECT_TRUE(report["summary"][key][figure].is_number()) << key << " " << figure;
    }
  }

  const std::map<std::string, std::string> stats = statsLines(finished.err);
  const nlohmann::json& first = report["runs"][0];
  EXPECT_EQ(std::to_string(first["divisions"].get<std::int64_t>()), stats.at("divisions"));
  EXPECT_EQ(std::to_string(first["candidates"].get<std::int64_t>()), stats.at("candidates"));
  EXPECT_EQ(std::to_string(first["primes"].get<std::int64_t>()), stats.at("primes"));
  // The text lines carry fewer digits than the JSON. A tolerance of 0.0005 is half a unit in the
  // third decimal, so a time rounded to three decimals still agrees.
  EXPECT_NEAR(first["wall_seconds"].get<double>(), std::stod(stats.at("wall_seconds")), 0.0005);
  EXPECT_NEAR(first["check_seconds"]["p99"].get<double>(), std::stod(stats.at("check_seconds_p99")),
              1e-9);
  EXPECT_EQ(report["context"]["path"], stats.at("path"));
  EXPECT_EQ("passed", stats.at("verdict"));
  // One name for one meaning: each line is named as the JSON names the same figure.
  EXPECT_EQ("3", stats.at("run_count"));
  EXPECT_EQ(report["run_count"], 3);
  EXPECT_EQ(std::to_string(report["settings"]["workers_beside_driver"].get<std::int64_t>()),
            stats.at("workers_beside_driver"));
  EXPECT_NEAR(first["efficiency_fraction"].get<double>(),
              std::stod(stats.at("efficiency_fraction")), 0.00005);
  EXPECT_NEAR(report["summary"]["wall_seconds_spread"]["max"].get<double>(),
              std::stod(stats.at("wall_seconds_spread_max")), 0.0005);
  // Every line's name is a key of the JSON: of the first run, the settings, the context or the top
  // level, or a path into the one_core object, the run's objects or the summary joined by _.
  std::set<std::string> jsonNames;
  // A std::function, because the lambda calls itself by name. Nested objects are added both as a
  // key and as a prefix: {"check_seconds": {"p99": 1}} gives check_seconds and check_seconds_p99.
  // Arrays are not entered, so the fields of a run get in through `first`.
  std::function<void(const nlohmann::json&, const std::string&)> addNames =
      [&](const nlohmann::json& object, const std::string& prefix) {
        for (const auto& [key, value] : object.items()) {
          jsonNames.insert(prefix + key);
          if (value.is_object()) {
            addNames(value, prefix + key + "_");
          }
        }
      };
  // These sections are added without their own name in front, which is how the stats lines write
  // them: the path in the context is plain "path".
  for (const char* section : {"settings", "context", "summary"}) {
    addNames(report[section], "");
  }
  addNames(first, "");
  addNames(report["one_core"], "one_core_");
  addNames(report, "");
  for (const auto& [line, value] : stats) {
    EXPECT_EQ(1U, jsonNames.count(line)) << line << " is named as no key of the JSON";
  }
  // When no rates by path were measured, the default is an empty object and the loop has nothing
  // to compare. The tolerance is relative, one part in a thousand, since a rate can be a very
  // large number.
  const nlohmann::json byPath = report["one_core"].value("by_path", nlohmann::json::object());
  for (const auto& [path, rate] : byPath.items()) {
    EXPECT_NEAR(rate.get<double>(), std::stod(stats.at("one_core_by_path_" + path)),
                rate.get<double>() * 1e-3)
        << path;
  }
}

// Fewer checks outstanding than threads: the search's output and its count of divisions stay
// exact, and the report names the limit it ran with.
TEST(ProgramsTest, TheBenchRunsWithTheTaskLimitItIsGiven) {
  // With one check outstanding at a time, the three workers cannot all be busy, so the hand-out
  // has to wait for results again and again. A check lost or made twice on the way would change
  // the exact count of divisions at the end.
  constexpr std::int64_t kLimit = 200'000;
  const char* name = "task_limit_report.json";
  const Finished finished = run(kBench, {"--limit", std::to_string(kLimit), "--task-limit", "1",
                                         "--workers", "3", "--json", name});
  std::ifstream file(name);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(name);
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  ASSERT_FALSE(report.is_discarded());
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
  EXPECT_EQ(1, report["settings"]["task_limit"]);
  EXPECT_EQ(PrimeSieve(kLimit).divisionsBelow(kLimit), report["runs"][0]["divisions"]);
}

// Help that was asked for is a success: it goes to standard output with status 0, unlike the
// one-line refusals of bad options.
TEST(ProgramsTest, BenchHelpExplainsItself) {
  const Finished finished = run(kBench, {"--help"});
  EXPECT_TRUE(finished.exitedWith(0));
  EXPECT_NE(std::string::npos, finished.out.find("Usage: primesearch-bench"));
  for (const char* option : {"--limit", "--path", "--workers", "--repetitions", "--quiet",
                             "--stats", "--json", "--version", "--help"}) {
    EXPECT_NE(std::string::npos, finished.out.find(option)) << option;
  }
}

// The long options a text names: "--word" (in a manual page, written "\-\-word").
std::set<std::string> longOptions(std::string text) {
  // Drops the backslash and keeps the hyphen, so "\-\-limit" becomes "--limit". The search resumes
  // at the same position, which now holds that hyphen.
  for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
    text.erase(at, 1);
  }
  std::set<std::string> options;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    std::size_t end = at + 2;
    // A name runs over letters, digits and hyphens, so "--sweep-workers" stays whole and
    // "--limit=abc" gives "--limit". The cast is needed because isalnum is undefined for the
    // negative values a plain char can have.
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-')) {
      ++end;
    }
    // A bare "--" names no option and is passed over.
    if (end > at + 2) {
      options.insert(text.substr(at, end - at));
    }
  }
  return options;
}

// The sets are compared for equality, so an option missing from either text fails the test. An
// option mentioned in passing, in an example for instance, counts as listed.
TEST(ProgramsTest, TheManualPageListsTheOptionsOfHelp) {
  std::ifstream page(PRIMESEARCH_BENCH_MAN);
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string manual((std::istreambuf_iterator<char>(page)),
                           std::istreambuf_iterator<char>());
  ASSERT_FALSE(manual.empty());
  EXPECT_EQ(longOptions(run(kBench, {"--help"}).out), longOptions(manual));
}

// Every key a report can hold, at any depth, except the processor numbers that key a count.
void collectKeys(const nlohmann::json& value, std::set<std::string>& keys) {
  // Arrays add no name of their own but are searched item by item. A key that begins with a digit
  // is left out while its value is still entered: {"a": {"0": {"b": 1}}} yields a and b.
  if (value.is_array()) {
    for (const nlohmann::json& item : value) {
      collectKeys(item, keys);
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (std::isdigit(static_cast<unsigned char>(key.front())) == 0) {
        keys.insert(key);
      }
      collectKeys(item, keys);
    }
  }
}

TEST(ProgramsTest, TheManualPageDocumentsEveryKeyOfTheJsonReport) {
  std::ifstream page(PRIMESEARCH_BENCH_MAN);
  const std::string manual((std::istreambuf_iterator<char>(page)),
                           std::istreambuf_iterator<char>());
  const std::size_t start = manual.find(".SH JSON REPORT");
  ASSERT_NE(std::string::npos, start);
  // The section ends at the next ".SH"; the search starts one character on so that it does not
  // find this heading again. If it is the last section, the length is oversized and substr takes
  // the rest of the page.
  const std::string section = manual.substr(start, manual.find(".SH", start + 1) - start);
  // A soak that checks each verdict and a sweep: between them, every section of the report.
  std::set<std::string> keys{"interrupted_by_signal"};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--limit", "30000", "--repetitions", "2", "--verify", "each"},
        std::vector<std::string>{"--limit", "30000", "--sweep-workers", "1,2"}}) {
    char name[] = "/tmp/primesearch-keys-XXXXXX";
    close(mkstemp(name));
    std::vector<std::string> withJson = arguments;
    withJson.insert(withJson.end(), {"--quiet", "--json", name});
    const Finished finished = run(kBench, withJson);
    std::ifstream file(name);
    const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
    unlink(name);
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    collectKeys(report, keys);
  }
  for (const std::string& key : keys) {
    // An underscore counts as a word character for \b, so "limit" is not satisfied by a mention of
    // "task_limit": each key must stand in the section as a word of its own.
    EXPECT_TRUE(std::regex_search(section, std::regex("\\b" + key + "\\b"))) << key;
  }
}

// The search program takes no arguments at all, so even --help is refused with status 2 and the
// usage line on standard error.
TEST(ProgramsTest, SearchWithAnArgumentPrintsUsageAndDoesNotSearch) {
  for (const char* argument : {"--help", "100"}) {
    const Finished finished = run(kSearch, {argument});
    EXPECT_TRUE(finished.exitedWith(2));
    EXPECT_EQ("", finished.out);
    EXPECT_EQ(1U, lineCount(finished.err));
    EXPECT_NE(std::string::npos, finished.err.find("usage: primesearch"));
  }
}

// With SIGPIPE ignored, a write to the broken pipe returns an error instead of killing the
// program, yet the program must still die of that signal, as its parent expects. The list at this
// limit is longer than the 64 KiB a Linux pipe holds by default, so output remains to be written
// after the reader has gone.
TEST(ProgramsTest, ClosedPipeEndsTheProgramByBrokenPipeSignal) {
  for (const bool ignored : {false, true}) {
    const int status = runIntoClosingPipe(kBench, {"--limit", "300000"}, ignored);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
        << "SIGPIPE ignored: " << ignored << ", status " << status;
  }
}

// /dev/full accepts the open and fails writes with "no space left". Only the end of standard error
// is compared, because other lines may precede the message.
TEST(ProgramsTest, FullDiskIsReportedWithStatusOne) {
  const Finished finished = run(kBench, {"--limit", "100000"}, "/dev/full");
  EXPECT_TRUE(finished.exitedWith(1)) << finished.status;
  EXPECT_TRUE(finished.err.ends_with(
      "primesearch-bench: error writing to standard output: No space left on device\n"))
      << finished.err;
}

// Runs the bench on a pseudo-terminal (script(1)), as a person at a terminal would, and returns
// what the terminal received.
std::string runOnATerminal(const std::string& arguments) {
  // The single quotes hand the command to script as one word, so `arguments` must not contain a
  // single quote. The recording goes to /dev/null, and what the terminal shows comes back through
  // the pipe, with the bench's standard output and standard error mixed into one text.
  const std::string command = "TERM=xterm script -qec '" + kBench + " " + arguments + "' /dev/null";
  std::FILE* terminal = popen(command.c_str(), "r");
  std::string screen;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, terminal)) > 0) {
    screen.append(buffer, got);
  }
  pclose(terminal);
  return screen;
}

TEST(ProgramsTest, AStatusLineIsDrawnOnATerminalAndClearedAtTheEnd) {
  if (std::system("command -v script >/dev/null") != 0) {
    GTEST_SKIP() << "script(1) is not installed";
  }
  const std::string screen = runOnATerminal("--limit 1000000 --quiet --workers 1");
  // The first "% " marks a drawn status line; the rate and the remaining time are looked for from
  // there on.
  const std::size_t status = screen.find("% ");
  ASSERT_NE(std::string::npos, status) << screen;
  EXPECT_NE(std::string::npos, screen.find("divisions/s", status));
  EXPECT_NE(std::string::npos, screen.find("ETA ", status));
  // Redrawn in place, then cleared before the report.
  const std::size_t cleared = screen.rfind("\r\x1b[K");
  ASSERT_NE(std::string::npos, cleared);
  EXPECT_LT(cleared, screen.find("Verdict:"));
  EXPECT_EQ(std::string::npos, screen.find("ETA ", cleared)) << "the status line outlived the run";
}

TEST(ProgramsTest, ASoaksStatusLineShowsThePassTheTimeLeftAndTheWrongVerdictsSoFar) {
  if (std::system("command -v script >/dev/null") != 0) {
    GTEST_SKIP() << "script(1) is not installed";
  }
  // A pass of minutes, which the soak's end stops.
  const std::string screen =
      runOnATerminal("--limit 20000000 --duration 1.5s --verify each --quiet --workers 1");
  const std::size_t status = screen.find("pass 1  ");
  ASSERT_NE(std::string::npos, status) << screen;
  EXPECT_NE(std::string::npos, screen.find(" of the soak left  ", status)) << screen;
  EXPECT_NE(std::string::npos, screen.find("0 wrong verdicts  ", status)) << screen;
  EXPECT_NE(std::string::npos, screen.find("Soak: 1 pass, ")) << screen;
}

// run() sends standard error to a temporary file, which is not a terminal. Neither the status text
// nor a carriage return may end up there, while the report's verdict still does.
TEST(ProgramsTest, NoStatusLineWhereStandardErrorIsAFile) {
  const Finished finished = run(kBench, {"--limit", "1000000", "--quiet"});
  ASSERT_TRUE(finished.exitedWith(0));
  EXPECT_EQ(std::string::npos, finished.err.find("ETA ")) << finished.err;
  EXPECT_EQ(std::string::npos, finished.err.find('\r'));
  EXPECT_NE(std::string::npos, finished.err.find("Verdict:"));
  EXPECT_EQ("", finished.out);
}

TEST(ProgramsTest, ASoakRepeatsTheSearchAndPassesWhenEveryVerdictIsRight) {
  const Finished finished =
      run(kBench, {"--limit", "30000", "--repetitions", "3", "--verify", "each", "--stats"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  const std::map<std::string, std::string> stats = statsLines(finished.err);
  // Each pass checks the candidates 2 to 29,999, which is 29,998 of them, so the total must be an
  // exact multiple: 3 passes make 89,994 checks. Passes cut short or counted twice would break the
  // equation.
  EXPECT_GT(std::stol(stats.at("soak_passes")), 1);
  EXPECT_EQ(std::stol(stats.at("soak_passes")) * 29'998, std::stol(stats.at("soak_checks")));
  EXPECT_EQ("0", stats.at("soak_wrong_verdicts"));
  EXPECT_EQ("passed", stats.at("verdict"));
  // Standard output carries one search's output.
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, 30'000, 10'000, PrimeSieve(30'000));
}

TEST(ProgramsTest, ASweepReportsEachPointAndDrawsItsChart) {
  char json[] = "/tmp/primesearch-sweep-XXXXXX";
  close(mkstemp(json));
  // The names of the pictures are built on the unique name from mkstemp, so parallel runs of the
  // tests do not share them.
  const std::string svg = std::string(json) + ".svg";
  const std::string png = std::string(json) + ".png";
  const Finished finished =
      run(kBench, {"--limit", "300000", "--sweep-workers", "1,2,4", "--plot", svg, "--json", json});
  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_EQ("", finished.out);  // a sweep writes no search output
  ASSERT_FALSE(report.is_discarded());
  ASSERT_EQ(3U, report["sweep"].size());
  // The points must come in the order asked for, 1, 2 and 4 threads, which the doubling follows.
  std::size_t expectedThreads = 1;
  for (const nlohmann::json& point : report["sweep"]) {
    EXPECT_EQ(expectedThreads, point["threads_dividing"]);
    expectedThreads *= 2;
    EXPECT_GT(point["speedup"].get<double>(), 0);
    EXPECT_LE(point["wall_seconds_spread"]["min"].get<double>(),
              point["wall_seconds_spread"]["median"]);
    EXPECT_LE(point["wall_seconds_spread"]["median"].get<double>(),
              point["wall_seconds_spread"]["max"]);
  }
  // The first point is the baseline that the others are measured against, so its speed-up is 1.
  EXPECT_DOUBLE_EQ(1.0, report["sweep"][0]["speedup"].get<double>());
  EXPECT_NE(std::string::npos, finished.err.find("Sweep (threads dividing):"));

  std::ifstream chartFile(svg);
  const std::string chart((std::istreambuf_iterator<char>(chartFile)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, chart.find("<svg "));
  EXPECT_NE(std::string::npos, chart.find("speed-up over one thread"));
  EXPECT_NE(std::string::npos, chart.find("threads dividing"));
  EXPECT_NE(std::string::npos, chart.find("limit 300000, path "));
  // The chart draws one circle for each point of the sweep, which makes the circles a count of the
  // points drawn.
  std::size_t circles = 0;
  for (std::size_t at = chart.find("<circle"); at != std::string::npos;
       at = chart.find("<circle", at + 1)) {
    ++circles;
  }
  EXPECT_EQ(3U, circles);
  // What a person sees: the chart renders to a picture of its size.
  if (std::system("command -v rsvg-convert >/dev/null") == 0) {
    ASSERT_EQ(0, std::system(("rsvg-convert " + svg + " -o " + png).c_str()));
    std::ifstream picture(png, std::ios::binary);
    // A PNG begins with an 8-byte signature, then the length and type of its first chunk, 4 bytes
    // each. The width follows at offset 16 and the height at offset 20, so 24 bytes are enough.
    unsigned char header[24] = {};
    picture.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(0x89, header[0]);
    EXPECT_EQ('P', header[1]);
    auto bigEndian = [&header](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t index = at; index < at + 4; ++index) {
        // PNG numbers have their most significant byte first. The bytes 0, 0, 2, 248 build up as
        // 0, 0, 2 and then 2 * 256 + 248 = 760.
        value = (value << 8U) | header[index];
      }
      return value;
    };
    const std::uint32_t width = bigEndian(16);
    const std::uint32_t height = bigEndian(20);
    EXPECT_EQ(760U, width);
    EXPECT_EQ(500U, height);
    unlink(png.c_str());
  }
  unlink(svg.c_str());
}

// Such short texts can sit in a buffer until the program ends, so the failure may show only when
// the buffer is flushed. The message must be all of standard error: reported once, with nothing
// around it.
TEST(ProgramsTest, HelpAndVersionReportAFailedWrite) {
  for (const char* option : {"--help", "--version"}) {
    const Finished finished = run(kBench, {option}, "/dev/full");
    EXPECT_TRUE(finished.exitedWith(1)) << option << " " << finished.status;
    EXPECT_EQ("primesearch-bench: error writing to standard output: No space left on device\n",
              finished.err);
  }
  const Finished version = run(kBench, {"--version"});
  EXPECT_TRUE(version.exitedWith(0));
  EXPECT_EQ(0U, version.out.find("primesearch-bench ")) << version.out;
}

// A parent may leave standard output non-blocking; a full pipe then means "wait", not "failed".
TEST(ProgramsTest, ANonBlockingPipeThatFillsUpLosesNothing) {
  constexpr std::int64_t kLimit = 1'000'000;
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  // The flag is added to those already set. It belongs to the open pipe end, not to the descriptor
  // number, so the child's standard output has it too, even after exec. The read end is separate
  // and stays blocking, which the reading loop relies on.
  ASSERT_EQ(0, fcntl(pipeEnds[1], F_SETFL, fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK));
  const int err = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execute(kBench, {"--limit", std::to_string(kLimit)});
  }
  // Needed for the loop below to end: read returns 0 only after the last write end is closed, and
  // by then the child must hold the only one.
  close(pipeEnds[1]);
  usleep(300'000);  // the pipe fills up while nobody reads
  std::string out;
  char buffer[65536];
  ssize_t got = 0;
  // The output is drained before the wait. In the other order the child would wait for room in the
  // pipe and the parent for the child, without end.
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(err);
  close(err);
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
}

// The primes below 300,000 have more than 140,000 digits between them, while the stack is limited
// to 64 KiB, so a list line assembled on the stack would crash the program.
TEST(ProgramsTest, TheListLineNeedsNoRoomOnTheStack) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers need more stack than the limit leaves";
  }
  constexpr std::int64_t kLimit = 300'000;
  const Finished finished = run("/bin/sh", {"-c", "ulimit -s 64 && exec \"$0\" \"$@\"", kBench,
                                            "--limit", std::to_string(kLimit)});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.status << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
}

// SIGINT stops the hand-out; the outstanding checks are taken, so the list holds exactly the
// primes below the candidate reached, and the report says it was interrupted.
TEST(ProgramsTest, AnInterruptedSearchReportsWhatItDidAndExitsWith130) {
  char json[] = "/tmp/primesearch-interrupted-XXXXXX";
  close(mkstemp(json));
  // The child's standard output shares its file offset with `out`. Waiting for output seeks to the
  // end, where the child goes on writing anyway, but readAll rewinds to the start, so it must not
  // be called before the child has ended.
  const int out = temporaryFile();
  const int err = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execute(kBench, {"--limit", "2000000000", "--json", json});
  }
  // Once the search is under way (its first progress line is out), interrupt it.
  testing::waitForOutput(out, 30);
  // The pause lets the search get past its first progress line, so the signal arrives in the
  // middle of the work.
  usleep(200'000);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_TRUE(testing::waitWithin(child, 60, status)) << "no end within 60 s of SIGINT";
  // 128 plus the signal's number, 2, is 130. The program has to exit with that status by itself,
  // not be killed by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(SIGINT, report["interrupted_by_signal"]);
  EXPECT_EQ(true, report["interrupted"]);
  const nlohmann::json& first = report["runs"][0];
  EXPECT_TRUE(first["interrupted"].get<bool>());
  const std::int64_t reached = first["reached"];
  // Shows that the search really was cut short. It also bounds the sieve below, which takes four
  // bytes for each number up to the candidate reached.
  ASSERT_LT(reached, 2'000'000'000);
  EXPECT_NE(std::string::npos, readAll(err).find("interrupted")) << readAll(err);

  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(readAll(out), output));
  // Sorted because this test is about which primes are listed, not their order. Equality with the
  // sieve's list still reveals a missing prime, an extra number or a duplicate.
  std::sort(output.list.begin(), output.list.end());
  EXPECT_EQ(PrimeSieve(reached).primes(), output.list);
  close(out);
  close(err);
}

TEST(ProgramsTest, ASoakKeepsATimelineOfItsRateAndDrawsIt) {
  char json[] = "/tmp/primesearch-timeline-XXXXXX";
  close(mkstemp(json));
  const std::string svg = std::string(json) + ".svg";
  const Finished finished = run(kBench, {"--limit", "100000", "--duration", "2s", "--sample-every",
                                         "0.2s", "--quiet", "--plot", svg, "--json", json});
  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  ASSERT_FALSE(report.is_discarded());
  const nlohmann::json& timeline = report["timeline"];
  // Two seconds at 0.2 seconds a sample make about ten; asking for five leaves room for a slow or
  // busy machine.
  ASSERT_GE(timeline["samples"].size(), 5U);
  // The samples' divisions are the runs' own, counted apart: all but the last part-interval.
  double sampled = 0;
  double previousEnd = 0;
  for (const nlohmann::json& sample : timeline["samples"]) {
    EXPECT_GT(sample["end_seconds"].get<double>(), previousEnd);
    previousEnd = sample["end_seconds"].get<double>();
    // A rate times the length of its interval gives back the divisions made in it, so the sum can
    // be set against the runs' own counts.
    sampled +=
        sample["divisions_per_second"].get<double>() * sample["interval_seconds"].get<double>();
  }
  double divisions = 0;
  for (const nlohmann::json& run : report["runs"]) {
    divisions += run["divisions"].get<double>();
  }
  // The samples may not exceed the runs' total, apart from rounding in the floating-point sum.
  // They may fall short by the unfinished last interval, about a tenth of the soak here, and 0.8
  // allows twice that.
  EXPECT_LE(sampled, divisions * (1 + 1e-9));
  EXPECT_GE(sampled, divisions * 0.8);
  EXPECT_NE(std::string::npos, finished.err.find("Timeline ("));
  std::ifstream chartFile(svg);
  const std::string chart((std::istreambuf_iterator<char>(chartFile)),
                          std::istreambuf_iterator<char>());
  unlink(svg.c_str());
  EXPECT_NE(std::string::npos, chart.find("divisions per second in each interval"));
}

}  // namespace
}  // namespace primesearch
