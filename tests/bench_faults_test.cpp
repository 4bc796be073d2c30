// primesearch-bench where the environment is hostile: closed or failing standard streams, report
// files that cannot be written or are cut short, signals that were ignored at the start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "processes.hpp"
#include "search_output.hpp"

namespace primesearch {
namespace {

using testing::execute;
using testing::Finished;
using testing::PrimeSieve;
using testing::readAll;
using testing::SearchOutput;
using testing::temporaryFile;

const std::string kBench = PRIMESEARCH_BENCH_EXE;

// Runs the bench through the shell with `redirections` applied to it ("2>&-", ">/dev/full").
Finished runRedirected(const std::string& redirections, const std::vector<std::string>& arguments) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirections, kBench};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return testing::run("/bin/sh", shell);
}

class BenchFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/primesearch-faults-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    json_ = folder_ + "/report.json";
  }
  void TearDown() override {
    unlink(json_.c_str());
    rmdir(folder_.c_str());
  }

  nlohmann::json readJson() const {
    return nlohmann::json::parse(testing::fileText(json_), nullptr, false);
  }

  std::string folder_;
  std::string json_;
};

// A standard stream that is closed or fails is an error for what would go there (status 1), never
// an abort, never a file of ours on its number; the JSON's verdict agrees with the status.
TEST_F(BenchFaultsTest, AClosedOrFailingStandardStreamGivesStatusOneAndAnHonestJson) {
  constexpr std::int64_t kLimit = 200'000;
  const struct {
    std::string redirections;
    bool quiet;
    int status;
    std::string lost;  // in the JSON's output_lost; empty: nothing lost
    bool messageSeen;  // on standard error
  } cases[] = {
      {">&-", false, 1, "standard output: Bad file descriptor", true},
      {">/dev/full", false, 1, "standard output: No space left on device", true},
      {"2>&-", false, 1, "standard error: Bad file descriptor", false},
      {"2>/dev/full", false, 1, "standard error: No space left on device", false},
      {">&-", true, 0, "", false},  // --quiet: nothing was to be written there
      {"<&-", false, 0, "", false},
  };
  for (const auto& [redirections, quiet, status, lost, messageSeen] : cases) {
    std::vector<std::string> arguments = {"--limit", std::to_string(kLimit), "--json", json_};
    if (quiet) {
      arguments.emplace_back("--quiet");
    }
    const Finished finished = runRedirected(redirections, arguments);
    const std::string label = redirections + (quiet ? " --quiet" : "");
    EXPECT_TRUE(finished.exitedWith(status)) << label << ": " << finished.status << finished.err;
    const nlohmann::json report = readJson();
    ASSERT_FALSE(report.is_discarded()) << label << ": " << testing::fileText(json_).substr(0, 200);
    EXPECT_EQ(lost.empty() ? "passed" : "failed", report["verdict"]) << label;
    if (!lost.empty()) {
      EXPECT_EQ(nlohmann::json::array({lost}), report["output_lost"]) << label;
    }
    if (messageSeen) {
      EXPECT_TRUE(finished.err.ends_with("primesearch-bench: error writing to " + lost + "\n"))
          << label << ": " << finished.err;
    }
    if (redirections.starts_with("2") || redirections.starts_with("<")) {
      // Standard output is untouched by what happens to the others.
      SearchOutput output;
      ASSERT_TRUE(testing::parseSearchOutput(finished.out, output)) << label;
      testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
    }
    unlink(json_.c_str());
  }
}

// A report whose reader has gone (`2>&1 | head -1`), whether SIGPIPE is left as it comes or
// ignored: the report's lines are lost and the JSON says so, with status 1, not a death by SIGPIPE
// that leaves no JSON.
TEST_F(BenchFaultsTest, AReportWhoseReaderHasGoneLosesOnlyTheReport) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    close(ends[0]);
    const pid_t child = fork();
    if (child == 0) {
      std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
      dup2(ends[1], STDERR_FILENO);
      execute(kBench, {"--limit", "200000", "--quiet", "--progress", "always", "--json", json_});
    }
    close(ends[1]);
    int status = 0;
    ASSERT_TRUE(testing::waitWithin(child, 60, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const nlohmann::json report = readJson();
    ASSERT_FALSE(report.is_discarded()) << testing::fileText(json_).substr(0, 200);
    EXPECT_EQ(nlohmann::json::array({"standard error: Broken pipe"}), report["output_lost"]);
    EXPECT_EQ("failed", report["verdict"]);
    unlink(json_.c_str());
  }
}

// A soak's last pass, cut short by the soak's end or by a signal, is checked but is no repetition:
// it is left out of the summary, whose figures are the whole passes' alone; a soak stopped by a
// signal says so in its last line.
TEST_F(BenchFaultsTest, ASoakLeavesItsCutShortPassOutOfTheSummary) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "stopped by SIGINT" : "ended by its time");
    const int err = temporaryFile();
    const pid_t child = fork();
    if (child == 0) {
      dup2(err, STDERR_FILENO);
      execute(kBench, {"--limit", "100000", "--workers", "1", "--duration", signalled ? "60" : "4",
                       "--quiet", "--progress", "never", "--json", json_});
    }
    if (signalled) {
      usleep(2'500'000);
      kill(child, SIGINT);
    }
    int status = 0;
    ASSERT_TRUE(testing::waitWithin(child, 60, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (signalled ? 130 : 0)) << status;
    const std::string written = readAll(err);
    close(err);
    const nlohmann::json report = readJson();
    ASSERT_FALSE(report.is_discarded()) << written;
    const nlohmann::json& runs = report["runs"];
    if (runs.size() < 2) {
      unlink(json_.c_str());
      GTEST_SKIP() << "a pass outlasted the soak on this build and machine (a sanitizer's, say): "
                      "no whole pass to set the cut one beside";
    }
    // The end can also fall between two passes (they last some milliseconds here): then no pass
    // was cut short and every one is in the summary.
    const bool cutShort = runs.back()["interrupted"].get<bool>();
    const std::size_t whole = cutShort ? runs.size() - 1 : runs.size();
    double fewestSeconds = 1e300;
    for (std::size_t index = 0; index < whole; ++index) {
      EXPECT_FALSE(runs[index]["interrupted"].get<bool>());
      fewestSeconds = std::min(fewestSeconds, runs[index]["wall_seconds"].get<double>());
    }
    EXPECT_EQ(cutShort ? 1 : 0, report["summary"]["runs_left_out"]);
    EXPECT_DOUBLE_EQ(fewestSeconds, report["summary"]["wall_seconds_spread"]["min"].get<double>());
    EXPECT_EQ(cutShort, written.find("left out: the last run, cut short") != std::string::npos)
        << written;
    EXPECT_EQ(signalled, written.find(", stopped by signal 2 after ") != std::string::npos)
        << written;
    unlink(json_.c_str());
  }
}

// A parent may leave standard error non-blocking, and read it late: the report waits for room.
TEST_F(BenchFaultsTest, AReportToANonBlockingPipeReadLateLosesNothing) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  ASSERT_EQ(0, fcntl(pipeEnds[1], F_SETFL, fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK));
  const int out = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execute(kBench, {"--limit", "2", "--repetitions", "2000", "--progress", "never"});
  }
  close(pipeEnds[1]);
  usleep(500'000);  // the pipe fills up while nobody reads
  std::string err;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
    err.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err.substr(0, 300);
  EXPECT_GT(err.size(), 65'536U);  // more than a pipe holds
  EXPECT_TRUE(err.ends_with("...... PASSED\n")) << err.substr(err.size() - 300);
  EXPECT_EQ("[]\n", readAll(out));
  close(out);
}

// A report file that cannot be written is a usage error before any search, with its cause, and
// the other report files are left as they were.
TEST_F(BenchFaultsTest, AReportFileThatCannotBeWrittenIsRefusedBeforeTheSearch) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--json", "/nonexistent-folder/r.json"},
       "cannot write the report to '/nonexistent-folder/r.json': No such file or directory"},
      {{"--json", "/tmp"}, "cannot write the report to '/tmp': Is a directory"},
      {{"--sweep-workers", "1,2", "--plot", "/nonexistent-folder/x.svg"},
       "cannot write the chart to '/nonexistent-folder/x.svg': No such file or directory"},
      {{"--json", ""}, "--json: an empty file name"},
      {{"--sweep-workers", "1", "--plot", ""}, "--plot: an empty file name"},
  };
  for (const auto& [arguments, message] : cases) {
    std::ofstream(json_) << "previous\n";
    std::vector<std::string> all = {"--limit", "2000000000"};
    if (arguments.front() != "--json") {
      all.insert(all.end(), {"--json", json_});
    }
    all.insert(all.end(), arguments.begin(), arguments.end());
    const Finished finished = testing::run(kBench, all);
    EXPECT_TRUE(finished.exitedWith(2)) << message << ": " << finished.status;
    EXPECT_EQ("", finished.out) << message;
    EXPECT_EQ(0U, finished.err.find("primesearch-bench: " + message)) << finished.err;
    EXPECT_EQ("previous\n", testing::fileText(json_)) << message;
  }
}

// A run cut short, by a kill or by a second signal, leaves the previous report file whole and
// nothing beside it.
TEST_F(BenchFaultsTest, ARunCutShortLeavesThePreviousReportFile) {
  for (const std::vector<int>& signals :
       std::vector<std::vector<int>>{{SIGKILL}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}}) {
    std::ofstream(json_) << "previous\n";
    const int out = temporaryFile();
    const pid_t child = fork();
    if (child == 0) {
      dup2(out, STDOUT_FILENO);
      execute(kBench, {"--limit", "2000000000", "--json", json_, "--progress", "never"});
    }
    testing::waitForOutput(out, 30);  // the search is under way
    for (const int signal : signals) {
      kill(child, signal);
    }
    int status = 0;
    ASSERT_TRUE(testing::waitWithin(child, 60, status));
    // Two signals pending at once may be taken in either order.
    EXPECT_TRUE(WIFSIGNALED(status) &&
                std::find(signals.begin(), signals.end(), WTERMSIG(status)) != signals.end())
        << status;
    EXPECT_EQ("previous\n", testing::fileText(json_)) << signals.size();
    close(out);
    // A second signal takes the temporary file with it; a kill cannot, so it is cleared here.
    EXPECT_EQ(0, unlink(json_.c_str()));
    if (signals.front() == SIGKILL) {
      std::system(("rm -f " + folder_ + "/.report.json.*").c_str());
    }
    EXPECT_EQ(0, rmdir(folder_.c_str())) << "a file was left beside the report";
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
  }
}

// A background job of a script starts with SIGINT and SIGTERM ignored; they stay ignored.
TEST_F(BenchFaultsTest, SignalsIgnoredAtTheStartStayIgnored) {
  constexpr std::int64_t kLimit = 300'000;
  const int out = temporaryFile();
  const int err = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGINT, SIG_IGN);  // inherited across exec
    std::signal(SIGTERM, SIG_IGN);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execute(kBench, {"--limit", std::to_string(kLimit), "--workers", "1"});
  }
  testing::waitForOutput(out, 30);
  kill(child, SIGINT);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_TRUE(testing::waitWithin(child, 60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readAll(err);
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(readAll(out), output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
  close(out);
  close(err);
}

// A search too small to divide anything has no efficiency: absent from every form, never nan.
TEST_F(BenchFaultsTest, AFigureThatCannotBeComputedIsAbsentNeverNan) {
  for (const char* limit : {"2", "3"}) {
    for (const bool stats : {false, true}) {
      std::vector<std::string> arguments = {"--limit", limit, "--json", json_};
      if (stats) {
        arguments.emplace_back("--stats");
      }
      const Finished finished = testing::run(kBench, arguments);
      ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
      std::string lower = finished.err;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_EQ(std::string::npos, lower.find("nan")) << finished.err;
      EXPECT_EQ(std::string::npos, lower.find(" inf")) << finished.err;
      if (stats) {
        EXPECT_EQ(std::string::npos, finished.err.find("\nefficiency_fraction:")) << finished.err;
      } else {
        EXPECT_NE(std::string::npos, finished.err.find("efficiency n/a")) << finished.err;
      }
      const nlohmann::json report = readJson();
      ASSERT_FALSE(report.is_discarded());
      EXPECT_TRUE(report["runs"][0]["efficiency_fraction"].is_null());
      EXPECT_TRUE(report["summary"]["efficiency_fraction_spread"]["median"].is_null());
    }
  }
}

// Out of memory: a line that says what the bench was doing and status 1, never an abort; the
// memory known before the search is made sure of before it.
TEST_F(BenchFaultsTest, OutOfMemorySaysWhatItWasDoingAndGivesStatusOne) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  }
  const struct {
    int addressSpaceKiB;
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {100'000,
       {"--limit", "2147483648", "--verify", "each"},
       "primesearch-bench: out of memory while making the table of the primes for --verify each "
       "(257 MiB)\n"},
      {16'000, {"--limit", "5000000", "--workers", "3"}, "primesearch-bench: out of memory"},
  };
  for (const auto& [addressSpaceKiB, arguments, message] : cases) {
    std::vector<std::string> all = {"--json", json_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::ofstream(json_) << "previous\n";
    std::vector<std::string> shell = {
        "-c", "ulimit -v " + std::to_string(addressSpaceKiB) + " && exec \"$0\" \"$@\"", kBench};
    shell.insert(shell.end(), all.begin(), all.end());
    const Finished limited = testing::run("/bin/sh", shell);
    EXPECT_TRUE(limited.exitedWith(1)) << limited.status << limited.err;
    EXPECT_NE(std::string::npos, limited.err.find(message)) << limited.err;
    EXPECT_EQ(std::string::npos, limited.err.find("terminate")) << limited.err;
    // Where the memory runs out depends on the build's own size: before the search, or within it,
    // after some progress lines. Either way nothing but whole progress lines was written.
    std::istringstream lines(limited.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
          << line;
    }
    EXPECT_TRUE(limited.out.empty() || limited.out.back() == '\n');
    EXPECT_EQ("previous\n", testing::fileText(json_));
  }
}

// The table of primes that --verify each makes before a search of 2^31 takes seconds: a signal
// stops it there, and no search starts.
TEST_F(BenchFaultsTest, AnInterruptWhileTheTableIsMadeStopsBeforeAnySearch) {
  const int err = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    dup2(err, STDERR_FILENO);
    execute(kBench, {"--limit", "2147483648", "--verify", "each", "--quiet", "--json", json_});
  }
  usleep(300'000);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_TRUE(testing::waitWithin(child, 60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << readAll(err);
  EXPECT_TRUE(readAll(err).ends_with("...... FAILED (interrupted)\n")) << readAll(err);
  close(err);
  const nlohmann::json report = readJson();
  ASSERT_FALSE(report.is_discarded());
  EXPECT_TRUE(report["interrupted"].get<bool>());
  EXPECT_EQ(0, report["run_count"]) << "a search started after the signal";
}

// A million tiny runs: every run counts in the summary, only the first are listed.
TEST_F(BenchFaultsTest, ManyRunsAreSummedUpWithTheFirstListed) {
  const Finished finished = testing::run(
      kBench, {"--limit", "2", "--repetitions", "2500", "--json", json_, "--progress", "never"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  const nlohmann::json report = readJson();
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(2500, report["run_count"]);
  const std::size_t listed = report["runs_listed_at_most"];
  EXPECT_EQ(std::min<std::size_t>(listed, 2500), report["runs"].size());
  EXPECT_NE(std::string::npos, finished.err.find("Summary of 2500 runs:")) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("and " + std::to_string(2500 - listed) +
                                                 " more, counted in the "
                                                 "summary only"))
      << finished.err;
}

}  // namespace
}  // namespace primesearch
