// primesearch-mpi as a cluster's user runs it, here with several ranks on one machine.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "concurrency/scheduling.hpp"
#include "prime_sieve.hpp"
#include "processes.hpp"
#include "search_output.hpp"
#include "terminal_screen.hpp"

namespace primesearch {
namespace {

using testing::Finished;
using testing::PrimeSieve;
using testing::SearchOutput;

const std::string kMpi = PRIMESEARCH_MPI_EXE;
const std::string kMpiexec = PRIMESEARCH_MPIEXEC;
const std::string kBench = PRIMESEARCH_BENCH_EXE;

// mpirun's arguments for a job of `ranks` ranks, with `launcher` options for mpirun itself.
std::vector<std::string> onRanks(int ranks, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> command = {"--oversubscribe", "--allow-run-as-root"};
  command.insert(command.end(), launcher.begin(), launcher.end());
  for (const std::string& part : {std::string("-np"), std::to_string(ranks), kMpi}) {
    command.push_back(part);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

TEST(MpiTest, ThreeRanksListEveryPrimeOnceWithProgressLinesThatObeyTheRule) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  constexpr std::int64_t kLimit = 1'000'000;
  const Finished finished =
      testing::run(kMpiexec, onRanks(3, {"--limit", std::to_string(kLimit), "--workers", "4"}));
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("...... PASSED\n")) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("on 3 ranks")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  EXPECT_EQ(7U, output.progress.size());
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
}

TEST(MpiTest, OneProcessWithoutMpirunSearchesAlone) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  constexpr std::int64_t kLimit = 30'000;
  const Finished finished = testing::run(kMpi, {"--limit", std::to_string(kLimit), "--stats"});
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("ranks: 1\n")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));
}

// The job's rank processes: its children that run primesearch-mpi, by /proc.
std::vector<pid_t> rankProcesses(pid_t job) {
  std::vector<pid_t> ranks;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) {
      continue;
    }
    std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string first;
    std::getline(file, first, '\0');
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string skipped;
    pid_t parent = 0;
    stat >> skipped >> skipped >> skipped >> parent;  // pid, (name), state, parent
    if (first == kMpi && parent == job) {
      ranks.push_back(pid);
    }
  }
  closedir(proc);
  return ranks;
}

// Starts the program with its standard output and error into the files open as `out` and `err`,
// and SIGINT and SIGTERM at the signals' defaults: a test run in the background of a shell inherits
// SIGINT ignored, and a program rightly leaves an ignored signal ignored.
pid_t startWithOutput(const std::string& program, const std::vector<std::string>& arguments,
                      int out, int err) {
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    testing::execute(program, arguments);
  }
  return child;
}

TEST(MpiTest, ARankThatDiesEndsTheJobWithoutAPassedVerdict) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const int out = testing::temporaryFile();
  const int err = testing::temporaryFile();
  const pid_t job =
      startWithOutput(kMpiexec, onRanks(3, {"--limit", "2000000000", "--workers", "1"}), out, err);
  // Once the search is under way (rank 0 has written a progress line), one rank dies.
  testing::waitForOutput(out, 30);
  const std::vector<pid_t> ranks = rankProcesses(job);
  if (ranks.size() != 3) {
    kill(job, SIGKILL);
    for (const pid_t rank : ranks) {
      kill(rank, SIGKILL);
    }
    waitpid(job, nullptr, 0);
    FAIL() << "found " << ranks.size() << " rank processes, not 3";
  }
  kill(ranks.back(), SIGKILL);
  int status = 0;
  if (!testing::waitWithin(job, 60, status)) {
    for (const pid_t rank : ranks) {
      kill(rank, SIGKILL);
    }
    FAIL() << "the job did not end within 60 s of a rank's death";
  }
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string errors = testing::readAll(err);
  EXPECT_EQ(std::string::npos, errors.find("PASSED")) << errors;
  EXPECT_EQ(std::string::npos, testing::readAll(out).find(']'));
  close(out);
  close(err);
}

// Runs the job to its end, or kills it after `seconds`; false when it had to be killed.
bool runWithin(const std::string& program, const std::vector<std::string>& arguments, int seconds,
               Finished& finished) {
  const int out = testing::temporaryFile();
  const int err = testing::temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    testing::execute(program, arguments);
  }
  const bool ended = testing::waitWithin(child, seconds, finished.status);
  if (!ended) {
    kill(-child, SIGKILL);
  }
  finished.out = testing::readAll(out);
  finished.err = testing::readAll(err);
  close(out);
  close(err);
  return ended;
}

// A progress line shows a candidate above every prime in the list so far, and the primes below it
// that the list lacks are only those of checks still outstanding on some rank, whatever the size
// of the blocks dealt.
TEST(MpiTest, ProgressLinesStayAboveTheListAndCloseBehindIt) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  constexpr std::int64_t kLimit = 400'000;
  constexpr std::int64_t kInterval = 10'000;
  const PrimeSieve sieve(kLimit);
  struct Case {
    int ranks;
    std::int64_t blockSize;
  };
  for (const Case& job : {Case{2, 1}, Case{3, 1}, Case{2, 50'000}, Case{3, 1'000'000}}) {
    SCOPED_TRACE("-np " + std::to_string(job.ranks) + " --block-size " +
                 std::to_string(job.blockSize));
    const Finished finished = testing::run(
        kMpiexec, onRanks(job.ranks, {"--limit", std::to_string(kLimit), "--workers", "1",
                                      "--block-size", std::to_string(job.blockSize)}));
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    SearchOutput output;
    ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
    testing::expectSearchOutput(output, kLimit, kInterval, sieve);
    std::int64_t listed = 0;
    for (const std::int64_t value : output.progress) {
      listed += kInterval;
      const auto below = std::lower_bound(sieve.primes().begin(), sieve.primes().end(), value);
      const std::int64_t primesBelow = below - sieve.primes().begin();
      EXPECT_LE(primesBelow - listed, 20 * job.ranks) << "progress line " << value;
    }
  }
}

// A rank whose MPI library cannot set up its communication (here for want of memory) would leave
// the others waiting for it forever; the job ends instead, with a message.
TEST(MpiTest, ARankThatCannotGoOnEndsTheJobWithAMessage) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const std::vector<std::string> arguments = {"--limit", "200000", "--workers", "3"};
  std::vector<std::string> command = {"--oversubscribe", "--allow-run-as-root", "-np", "1", kMpi};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string starved = "ulimit -v 50000; exec " + kMpi;
  for (const std::string& argument : arguments) {
    starved += " " + argument;
  }
  for (const char* part : {":", "-np", "1", "bash", "-c"}) {
    command.push_back(part);
  }
  command.push_back(starved);
  Finished finished;
  ASSERT_TRUE(runWithin(kMpiexec, command, 60, finished)) << "the job hung\n" << finished.err;
  EXPECT_FALSE(finished.exitedWith(0));
  EXPECT_NE(std::string::npos, finished.err.find("primesearch-mpi: rank ")) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("ending the job")) << finished.err;
  EXPECT_EQ(std::string::npos, finished.err.find("PASSED")) << finished.err;
}

// A file that cannot be written is a usage error on every rank, before any search.
TEST(MpiTest, AFileThatCannotBeWrittenEndsEveryRankAsAUsageError) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  for (const std::string option : {"--output", "--json"}) {
    SCOPED_TRACE(option);
    Finished finished;
    ASSERT_TRUE(runWithin(kMpiexec, onRanks(2, {"--limit", "2000000000", option, "/nonexistent/x"}),
                          60, finished))
        << "the job hung\n"
        << finished.err;
    EXPECT_TRUE(finished.exitedWith(2)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("'/nonexistent/x': No such file or directory"))
        << finished.err;
    EXPECT_EQ("", finished.out);
  }
}

// --output: rank 0 writes the search output to the file itself, nothing to standard output; and
// SIGTERM to mpirun, which it passes on to the ranks a second before it kills them, has the report
// and the JSON written at once, with the list of the primes below where every rank had reached.
TEST(MpiTest, SigtermWritesTheReportAtOnceAndOutputGoesToItsFile) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  char folder[] = "/tmp/primesearch-mpi-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string outputPath = std::string(folder) + "/out.txt";
  const std::string jsonPath = std::string(folder) + "/report.json";
  const int out = testing::temporaryFile();
  const int err = testing::temporaryFile();
  const pid_t job = startWithOutput(kMpiexec,
                                    onRanks(2, {"--limit", "2000000000", "--workers", "1",
                                                "--output", outputPath, "--json", jsonPath}),
                                    out, err);
  // Once rank 0 has written a progress line to the file.
  for (int waited = 0; waited < 300 && testing::fileText(outputPath).empty(); ++waited) {
    usleep(100'000);
  }
  kill(job, SIGTERM);
  int status = 0;
  ASSERT_TRUE(testing::waitWithin(job, 30, status)) << "the job did not end after SIGTERM";
  const std::string errors = testing::readAll(err);
  EXPECT_EQ("", testing::readAll(out));
  close(out);
  close(err);
  EXPECT_NE(std::string::npos, errors.find("interrupted by signal 15")) << errors;
  // What was listed is checked, and the verdict says the job was interrupted, as the bench's does.
  EXPECT_NE(std::string::npos, errors.find("...... PASSED (interrupted)\n")) << errors;

  const nlohmann::json report = nlohmann::json::parse(testing::fileText(jsonPath), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << testing::fileText(jsonPath);
  EXPECT_EQ(true, report["interrupted"]);
  const std::int64_t end = report["runs"][0]["passed_by_every_rank"];
  ASSERT_GT(end, 2);
  ASSERT_LT(end, 2'000'000'000);
  // Stopped within moments of its first progress line, the list is short enough to be checked at
  // once, as the bench checks the list of a run it interrupts.
  EXPECT_EQ("passed", report["verdict"]) << report.dump();
  EXPECT_EQ("passed", report["runs"][0]["verdict"]) << report.dump();

  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(testing::fileText(outputPath), output));
  testing::expectSearchOutput(output, end, 10'000, PrimeSieve(end));
  std::remove(outputPath.c_str());
  std::remove(jsonPath.c_str());
  rmdir(folder);
}

// What rank 0 itself can see of its outputs' loss ends the job with status 1 and a JSON that
// says what was lost, never PASSED: its own standard output or error closed, full or a pipe with
// no reader, and a full --output file. (What mpirun does with the ranks' pipes is beyond their
// sight; the man page says so.)
TEST(MpiTest, OutputThatRankZeroLosesEndsTheJobWithoutAPassedVerdict) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  struct Case {
    const char* redirection;  // of rank 0, in its shell
    const char* extra;        // more arguments for rank 0
    const char* lost;
  };
  const Case cases[] = {
      {">&-", "", "standard output: Bad file descriptor"},
      {">/dev/full", "", "standard output: No space left on device"},
      {"", "--output /dev/full", "'/dev/full': No space left on device"},
      {">/dev/null 2>&-", "", "standard error: Bad file descriptor"},
      {">/dev/null 2>/dev/full", "", "standard error: No space left on device"},
      {">/dev/null 2>&4", "", "standard error: Broken pipe"},
  };
  char folder[] = "/tmp/primesearch-mpi-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string jsonPath = std::string(folder) + "/report.json";
  const std::string arguments = "--limit 200000 --workers 1";
  for (const Case& lost : cases) {
    SCOPED_TRACE(std::string(lost.redirection) + " " + lost.extra);
    std::remove(jsonPath.c_str());
    // Descriptor 4 is a pipe whose reader is gone before the program starts: a FIFO opened for
    // reading and writing, then for writing, then closed for reading.
    const std::string brokenPipe = "fifo=" + std::string(folder) +
                                   "/fifo; mkfifo $fifo; exec 3<>$fifo 4>$fifo 3<&-; rm $fifo; ";
    const std::string rankZero = brokenPipe + kMpi + " " + arguments + " " + lost.extra +
                                 " --json " + jsonPath + " " + lost.redirection;
    const Finished finished = testing::run(
        kMpiexec, {"--oversubscribe", "--allow-run-as-root", "-np", "1", "bash", "-c", rankZero,
                   ":", "-np", "1", kMpi, "--limit", "200000", "--workers", "1"});
    EXPECT_FALSE(finished.exitedWith(0)) << finished.err;
    EXPECT_EQ(std::string::npos, finished.err.find("PASSED")) << finished.err;
    const nlohmann::json report =
        nlohmann::json::parse(testing::fileText(jsonPath), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << testing::fileText(jsonPath);
    EXPECT_EQ(nlohmann::json::array({lost.lost}), report["output_lost"]) << report.dump();
    EXPECT_EQ("failed", report["verdict"]);
  }
  std::remove(jsonPath.c_str());
  rmdir(folder);
}

// A rank's address space as it stands, in bytes, from /proc; 0 when it cannot be read.
rlim_t addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return static_cast<rlim_t>(std::stoll(line.substr(7))) * 1024;
    }
  }
  return 0;
}

// Its rank in the job, by the environment mpirun gave it; -1 when it cannot be read.
int rankNumber(pid_t pid) {
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
  const std::string name = "OMPI_COMM_WORLD_RANK=";
  for (std::string entry; std::getline(environment, entry, '\0');) {
    if (entry.rfind(name, 0) == 0) {
      return std::atoi(entry.c_str() + name.size());
    }
  }
  return -1;
}

// A rank whose memory runs out in the middle of the search (its address space capped where it
// stands, so that the next growth of its list or batches fails) ends the whole job with a message
// naming it, rather than leaving the others waiting or dying without a word.
TEST(MpiTest, ARankOutOfMemoryMidSearchEndsTheJobWithAMessage) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  for (const std::size_t starved : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("rank " + std::to_string(starved));
    char folder[] = "/tmp/primesearch-mpi-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string outputPath = std::string(folder) + "/out.txt";
    const int out = testing::temporaryFile();
    const int err = testing::temporaryFile();
    const pid_t job = startWithOutput(
        kMpiexec, onRanks(2, {"--limit", "2147483648", "--workers", "2", "--output", outputPath}),
        out, err);
    for (int waited = 0; waited < 300 && testing::fileText(outputPath).empty(); ++waited) {
      usleep(100'000);
    }
    const std::vector<pid_t> ranks = rankProcesses(job);
    const auto found = std::find_if(ranks.begin(), ranks.end(), [starved](pid_t rank) {
      return rankNumber(rank) == static_cast<int>(starved);
    });
    const rlim_t space = found != ranks.end() ? addressSpace(*found) : 0;
    const rlimit capped{.rlim_cur = space, .rlim_max = space};
    if (space == 0 || prlimit(*found, RLIMIT_AS, &capped, nullptr) != 0) {
      kill(job, SIGKILL);
      for (const pid_t rank : ranks) {
        kill(rank, SIGKILL);
      }
      waitpid(job, nullptr, 0);
      FAIL() << "could not cap the memory of rank " << starved << " of " << ranks.size();
    }
    int status = 0;
    if (!testing::waitWithin(job, 60, status)) {
      for (const pid_t rank : ranks) {
        kill(rank, SIGKILL);
      }
      kill(job, SIGKILL);
      waitpid(job, nullptr, 0);
      ADD_FAILURE() << "the job did not end within 60 s of the rank running out of memory";
    }
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string errors = testing::readAll(err);
    EXPECT_NE(std::string::npos, errors.find("primesearch-mpi: rank " + std::to_string(starved) +
                                             ": out of memory while "))
        << errors;
    EXPECT_NE(std::string::npos, errors.find("; ending the job\n")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("PASSED")) << errors;
    EXPECT_EQ(std::string::npos, testing::fileText(outputPath).find(']'));
    close(out);
    close(err);
    std::remove(outputPath.c_str());
    rmdir(folder);
  }
}

// A folder of the test's own, removed with what it holds.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/primesearch-mpi-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether the process is gone (a zombie that its new parent has yet to reap counts).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skipped;
  char state = 'X';
  stat >> skipped >> skipped >> state;
  return !stat || state == 'Z' || state == 'X';
}

constexpr std::int64_t kSavedLimit = 1'000'000;

// The job that these tests stop and resume, on `ranks` ranks with `more` arguments. It takes the
// portable path: on the widest vector paths the whole job can end in the moment that mpirun takes
// to pass a signal on to the ranks, and a state of one path resumes only on that path.
std::vector<std::string> savedJob(int ranks, std::vector<std::string> more) {
  std::vector<std::string> arguments = {
      "--limit", std::to_string(kSavedLimit), "--workers", "1", "--path", "portable"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return onRanks(ranks, arguments);
}

// A job on `ranks` ranks saving often, killed with SIGKILL, every rank with it, once it has saved
// its state to `state`: its search output, which rank 0 wrote to `output`, as it stood then.
::testing::AssertionResult killAfterASave(int ranks, const std::string& state,
                                          const std::string& output) {
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    testing::execute(kMpiexec, savedJob(ranks, {"--checkpoint", state, "--checkpoint-every", "0.1s",
                                                "--output", output}));
  }
  std::vector<pid_t> processes;
  for (int waited = 0; waited < 6000 && !exists(state); ++waited) {
    usleep(10'000);
  }
  processes = rankProcesses(job);
  kill(-job, SIGKILL);
  for (const pid_t rank : processes) {
    kill(rank, SIGKILL);
  }
  int status = 0;
  waitpid(job, &status, 0);
  for (const pid_t rank : processes) {
    for (int waited = 0; waited < 1000 && !ended(rank); ++waited) {
      usleep(10'000);
    }
  }
  if (!exists(state)) {
    return ::testing::AssertionFailure() << "the job saved no state before it ended";
  }
  return ::testing::AssertionSuccess();
}

// A job stopped by SIGTERM to mpirun, as a batch system warns, with no timed save due: rank 0
// saves once more before its report.
::testing::AssertionResult terminateMidway(int ranks, const std::string& state,
                                           const std::string& output) {
  const pid_t job = fork();
  if (job == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    testing::execute(kMpiexec, savedJob(ranks, {"--checkpoint", state, "--checkpoint-every", "1h",
                                                "--output", output}));
  }
  // Once rank 0 has written a progress line.
  for (int waited = 0; waited < 6000 && testing::fileText(output).empty(); ++waited) {
    usleep(10'000);
  }
  kill(job, SIGTERM);
  int status = 0;
  if (!testing::waitWithin(job, 30, status)) {
    return ::testing::AssertionFailure() << "the job did not end after SIGTERM";
  }
  if (!exists(state)) {
    return ::testing::AssertionFailure() << "the job saved no state on SIGTERM";
  }
  return ::testing::AssertionSuccess();
}

// A job stopped at any moment and started again with the same --checkpoint, on another number of
// ranks, goes on from its last save: its --output file keeps the progress lines written before the
// save and reads as one job's output, and the state is removed once the job is whole.
TEST(MpiTest, AStoppedJobResumesOnAnotherRankCountAsOneJob) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  struct Case {
    std::string stop;
    int ranksBefore;
    int ranksAfter;
  };
  for (const Case& stopped :
       {Case{"SIGKILL after a timed save", 3, 2}, Case{"SIGTERM before any timed save", 2, 3}}) {
    SCOPED_TRACE(stopped.stop + ", " + std::to_string(stopped.ranksBefore) + " ranks then " +
                 std::to_string(stopped.ranksAfter));
    const Folder folder;
    const std::string state = folder.file("state");
    const std::string outputPath = folder.file("output");
    ASSERT_TRUE(stopped.stop.starts_with("SIGKILL")
                    ? killAfterASave(stopped.ranksBefore, state, outputPath)
                    : terminateMidway(stopped.ranksBefore, state, outputPath));
    Finished finished;
    ASSERT_TRUE(runWithin(kMpiexec,
                          savedJob(stopped.ranksAfter, {"--checkpoint", state, "--output",
                                                        outputPath, "--json", folder.file("json")}),
                          120, finished))
        << "the resumed job hung\n"
        << finished.err;
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("resuming from '" + state + "'"))
        << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("resumed at candidate ")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("earlier job (")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("; the figures are this job's part"))
        << finished.err;
    // The earlier job's part is carried: every candidate below where it went on from, and the
    // time and divisions it took for them.
    const nlohmann::json report = nlohmann::json::parse(testing::fileText(folder.file("json")));
    const nlohmann::json& resumed = report["runs"][0]["resumed"];
    EXPECT_EQ(resumed["from"].get<std::int64_t>() - 2, resumed["candidates"]) << resumed;
    EXPECT_GT(resumed["wall_seconds"].get<double>(), 0) << resumed;
    EXPECT_GT(resumed["divisions"].get<std::int64_t>(), 0) << resumed;
    EXPECT_NE(std::string::npos, finished.err.find("...... PASSED\n")) << finished.err;
    SearchOutput output;
    ASSERT_TRUE(testing::parseSearchOutput(testing::fileText(outputPath), output));
    testing::expectSearchOutput(output, kSavedLimit, 10'000, PrimeSieve(kSavedLimit));
    EXPECT_FALSE(exists(state));
  }
}

// A saved job's progress lines are in its output file, not in its state: resumed into a file that
// lacks some of them (a new one, one cut short), the job is refused with status 2 before any
// search, the state and the file left as they were; the whole file still resumes.
TEST(MpiTest, AResumeIntoAnOutputFileWithoutTheSavedLinesIsRefused) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const Folder folder;
  const std::string state = folder.file("state");
  const std::string outputPath = folder.file("output");
  ASSERT_TRUE(terminateMidway(2, state, outputPath));
  const std::string savedState = testing::fileText(state);
  const std::string savedOutput = testing::fileText(outputPath);
  const std::string other = folder.file("other");
  // Refuses `contents` in the output file (none: no file), saying what it found there (`found`,
  // followed by the count of progress lines that the saved job wrote); returns that count, or -1.
  auto refused = [&](const std::optional<std::string>& contents, const std::string& found) {
    std::remove(other.c_str());
    if (contents) {
      std::ofstream(other, std::ios::binary) << *contents;
    }
    Finished finished;
    EXPECT_TRUE(
        runWithin(kMpiexec, savedJob(2, {"--checkpoint", state, "--output", other}), 60, finished))
        << "the job hung\n"
        << finished.err;
    EXPECT_TRUE(finished.exitedWith(2)) << finished.err;
    const std::string said = "'" + other + "' " + found;
    const std::size_t at = finished.err.find(said);
    EXPECT_NE(std::string::npos, at) << finished.err;
    EXPECT_EQ(savedState, testing::fileText(state));
    EXPECT_EQ(contents.has_value(), exists(other));
    if (contents) {
      EXPECT_EQ(*contents, testing::fileText(other));
    }
    return at == std::string::npos ? -1 : std::atoll(finished.err.c_str() + at + said.size());
  };
  {
    SCOPED_TRACE("a new file");
    refused(std::nullopt, "does not exist, yet the run that saved the state wrote ");
  }
  std::int64_t saved = 0;
  {
    SCOPED_TRACE("an empty file");
    saved = refused("", "holds 0 lines, fewer than the ");
  }
  ASSERT_GE(saved, 1);
  {
    // All of the saved lines but the last.
    SCOPED_TRACE("a file cut short");
    std::size_t length = 0;
    for (std::int64_t line = 1; line < saved; ++line) {
      length = savedOutput.find('\n', length) + 1;
    }
    refused(savedOutput.substr(0, length), "holds " + std::to_string(saved - 1) +
                                               (saved - 1 == 1 ? " line" : " lines") +
                                               ", fewer than the ");
  }
  Finished finished;
  ASSERT_TRUE(runWithin(kMpiexec, savedJob(2, {"--checkpoint", state, "--output", outputPath}), 120,
                        finished))
      << "the resumed job hung\n"
      << finished.err;
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(testing::fileText(outputPath), output));
  testing::expectSearchOutput(output, kSavedLimit, 10'000, PrimeSieve(kSavedLimit));
}

// A state that does not verify or belongs to another search is refused before any work, with
// status 2 on every rank, and left as it was.
TEST(MpiTest, AStateThatCannotBeResumedIsRefusedAndLeftAlone) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const Folder folder;
  const std::string saved = folder.file("saved");
  ASSERT_TRUE(killAfterASave(2, saved, folder.file("first")));
  const std::string intact = testing::fileText(saved);
  struct Case {
    std::string name;
    std::string contents;
    std::int64_t limit;
    std::string why;
  };
  std::string flipped = intact;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, kSavedLimit, "checksum"},
      {"truncated", intact.substr(0, intact.size() - 5), kSavedLimit, "checksum"},
      {"another limit", intact, kSavedLimit + 1, "limit 1000000, not 1000001"},
      {"not a state", "[2 3 5]\n", kSavedLimit, "not a saved state"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    const std::string state = folder.file("state");
    std::ofstream(state, std::ios::binary | std::ios::trunc) << refused.contents;
    Finished finished;
    ASSERT_TRUE(
        runWithin(kMpiexec,
                  onRanks(2, {"--limit", std::to_string(refused.limit), "--path", "portable",
                              "--checkpoint", state, "--output", folder.file("output")}),
                  60, finished))
        << "the job hung\n"
        << finished.err;
    EXPECT_TRUE(finished.exitedWith(2)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("cannot resume from '" + state + "'"))
        << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(refused.why)) << finished.err;
    EXPECT_EQ(refused.contents, testing::fileText(state));
    EXPECT_FALSE(exists(folder.file("output")));
  }
}

// A save that fails, into a full file system, is one warning: the job goes on and passes.
// Mounts a small file system at `folder` and fills it; returns why it cannot, or nothing.
std::string mountAFullFileSystem(const Folder& folder) {
  if (mount("tmpfs", folder.file("").c_str(), "tmpfs", 0, "size=64k") != 0) {
    return "cannot mount a small tmpfs to fill (" + std::string(std::strerror(errno)) +
           "): needs root with CAP_SYS_ADMIN";
  }
  std::ofstream filler(folder.file("filler"), std::ios::binary);
  const std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
  return "";
}

TEST(MpiTest, ASaveIntoAFullFileSystemWarnsAndTheJobPasses) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const Folder folder;
  const Folder full;
  if (const std::string why = mountAFullFileSystem(full); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string outputPath = folder.file("output");
  Finished finished;
  const bool ended = runWithin(kMpiexec,
                               savedJob(2, {"--checkpoint", full.file("state"),
                                            "--checkpoint-every", "0.1s", "--output", outputPath}),
                               120, finished);
  umount2(full.file("").c_str(), MNT_DETACH);
  ASSERT_TRUE(ended) << "the job hung\n" << finished.err;
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  const std::size_t warning = finished.err.find("warning: cannot save");
  ASSERT_NE(std::string::npos, warning) << finished.err;
  EXPECT_EQ(std::string::npos, finished.err.find("warning: cannot save", warning + 1))
      << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("...... PASSED\n")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(testing::fileText(outputPath), output));
  testing::expectSearchOutput(output, kSavedLimit, 10'000, PrimeSieve(kSavedLimit));
}

// Runs a job that writes its JSON report, to its end within a minute, and reads the report:
// failure when the job hangs, does not pass or writes no report.
::testing::AssertionResult runWithReport(int ranks, std::vector<std::string> arguments,
                                         const std::vector<std::string>& launcher,
                                         Finished& finished, nlohmann::json& report) {
  const Folder folder;
  const std::string jsonPath = folder.file("report.json");
  arguments.insert(arguments.end(), {"--json", jsonPath});
  if (!runWithin(kMpiexec, onRanks(ranks, arguments, launcher), 60, finished)) {
    return ::testing::AssertionFailure() << "the job hung\n" << finished.err;
  }
  if (!finished.exitedWith(0)) {
    return ::testing::AssertionFailure() << finished.err;
  }
  report = nlohmann::json::parse(testing::fileText(jsonPath), nullptr, false);
  if (report.is_discarded()) {
    return ::testing::AssertionFailure() << "no report: " << testing::fileText(jsonPath);
  }
  return ::testing::AssertionSuccess();
}

// The parts of `processors` that `ranks` ranks allowed the same processors take: equal, the spare
// ones to the lowest ranks, at least one each.
std::vector<std::int64_t> evenParts(std::size_t processors, int ranks) {
  std::vector<std::int64_t> parts;
  for (int rank = 0; rank < ranks; ++rank) {
    const std::size_t spare = processors % static_cast<std::size_t>(ranks);
    const std::size_t part = processors / static_cast<std::size_t>(ranks) +
                             (static_cast<std::size_t>(rank) < spare ? 1 : 0);
    parts.push_back(static_cast<std::int64_t>(std::max<std::size_t>(part, 1)));
  }
  return parts;
}

// Ranks on one host divide the processors that mpirun may use, by default workers, whatever
// binding Open MPI chose itself; a binding asked for is kept and warned about with the options
// that give each rank its part.
TEST(MpiTest, RanksOnOneHostDivideItsProcessors) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  // As a single process of the search counts them: mpirun, started from here, may use these.
  const std::size_t processors = findUsableProcessors().count;
  struct Case {
    std::string name;
    std::vector<std::string> launcher;
    int ranks;
    bool bindingKept;  // each rank keeps to the one core it was bound to
    bool evenly;       // the ranks may run on the same processors
  };
  const std::vector<Case> cases = {
      {"Open MPI's own binding, one core a rank", {}, 2, false, true},
      {"Open MPI's own binding, a package a rank", {}, 3, false, false},
      {"--bind-to none", {"--bind-to", "none"}, 3, false, true},
      {"--bind-to core, asked for", {"--bind-to", "core"}, 2, true, false},
  };
  for (const Case& job : cases) {
    SCOPED_TRACE(job.name);
    Finished finished;
    nlohmann::json report;
    ASSERT_TRUE(runWithReport(job.ranks, {"--limit", "200000"}, job.launcher, finished, report));
    const nlohmann::json& ranks = report["runs"][0]["ranks"];
    ASSERT_EQ(static_cast<std::size_t>(job.ranks), ranks.size()) << ranks;
    const std::vector<std::int64_t> parts = evenParts(processors, job.ranks);
    std::int64_t total = 0;
    for (int rank = 0; rank < job.ranks; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      const nlohmann::json& figures = ranks[static_cast<std::size_t>(rank)];
      const std::int64_t part = parts[static_cast<std::size_t>(rank)];
      EXPECT_EQ(static_cast<std::int64_t>(processors), figures["processors_of_host"]);
      // Ranks bound to packages divide each package among those on it: equal parts on a host
      // of one package.
      const std::int64_t expected =
          job.bindingKept ? std::min<std::int64_t>(part, figures["processors_at_start"])
          : job.evenly    ? part
                          : figures["processors_usable"].get<std::int64_t>();
      EXPECT_EQ(expected, figures["processors_usable"]);
      EXPECT_EQ(expected, figures["threads_dividing"]);
      EXPECT_EQ(expected - 1, figures["workers_beside_driver"]);
      total += figures["processors_usable"].get<std::int64_t>();
    }
    if (!job.bindingKept) {
      EXPECT_EQ(std::max(static_cast<std::int64_t>(processors), std::int64_t{job.ranks}), total);
    }
    // A core holds one or two processors: a part of three or more is always more than its core,
    // and a part of one never.
    const bool bound = job.launcher.empty() ? job.ranks <= 2 : job.bindingKept;
    const std::string warned =
        job.bindingKept ? "a binding that was asked for" : "a binding Open MPI chose itself";
    // The binding's warnings, beside the machine's own (its load, say).
    std::vector<std::string> bindingWarnings;
    for (const nlohmann::json& warning : report["context"]["warnings"]) {
      if (warning.get<std::string>().starts_with("rank ")) {
        bindingWarnings.push_back(warning);
      }
    }
    if (!bound || parts.front() <= 1) {
      EXPECT_EQ(0U, bindingWarnings.size()) << report["context"]["warnings"];
    } else if (parts.back() > 2) {
      EXPECT_EQ(static_cast<std::size_t>(job.ranks), bindingWarnings.size())
          << report["context"]["warnings"];
      EXPECT_NE(std::string::npos, finished.err.find(warned)) << finished.err;
      EXPECT_NE(std::string::npos, finished.err.find("mpirun --bind-to none, or --map-by ppr:" +
                                                     std::to_string(job.ranks) + ":node:pe="))
          << finished.err;
    }
  }
}

// One core's rate given for the job rates every rank: each rank's efficiency is its divisions per
// second over its threads times that rate.
TEST(MpiTest, AGivenOneCoreRateRatesEveryRank) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  constexpr double kRate = 2.5e9;
  Finished finished;
  nlohmann::json report;
  ASSERT_TRUE(runWithReport(3, {"--limit", "300000", "--workers", "1", "--one-core-rate", "2.5e9"},
                            {}, finished, report));
  EXPECT_NE(std::string::npos, finished.err.find("one core: 2.5e+09 divisions/s (given)"))
      << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("check, start to send (us)")) << finished.err;
  EXPECT_EQ(kRate, report["one_core"]["divisions_per_second"]);
  EXPECT_EQ("given", report["one_core"]["source"]);
  for (const nlohmann::json& rank : report["runs"][0]["ranks"]) {
    const double divisions = rank["divisions"];
    const double wall = rank["wall_seconds"];
    const double threads = rank["threads_dividing"];
    ASSERT_GT(wall, 0) << rank;
    EXPECT_NEAR(divisions / wall / (threads * kRate), rank["efficiency_fraction"].get<double>(),
                1e-6)
        << rank;
    // Each rank's latency, as the bench gives a run's: ordered, and within the rank's search.
    for (const char* latency : {"check_seconds", "channel_wait_seconds"}) {
      const nlohmann::json& figures = rank[latency];
      EXPECT_LE(0, figures["p50"].get<double>()) << latency << rank;
      EXPECT_LE(figures["p50"].get<double>(), figures["p90"].get<double>()) << latency << rank;
      EXPECT_LE(figures["p90"].get<double>(), figures["p99"].get<double>()) << latency << rank;
      EXPECT_LE(figures["p99"].get<double>(), figures["max"].get<double>()) << latency << rank;
      EXPECT_LT(figures["max"].get<double>(), wall) << latency << rank;
    }
    // Only rank 0 collects, within its search.
    if (rank["rank"] == 0) {
      EXPECT_GE(rank["collecting_seconds"].get<double>(), 0) << rank;
      EXPECT_LE(rank["collecting_seconds"].get<double>(), wall) << rank;
    } else {
      EXPECT_FALSE(rank.contains("collecting_seconds")) << rank;
    }
  }
}

// SIGINT and SIGTERM stop the job with the report written at once. A rank exits with 128 + the
// signal's number; under mpirun, which passes either signal on to the ranks as SIGTERM, the job's
// status is mpirun's own: Open MPI 4.1's exits 1 after it has passed a signal on, whatever the
// ranks return, and now and then, once they have ended, dies itself of SIGSEGV in its own
// finalization (in PMIx_server_finalize).
TEST(MpiTest, ASignalEndsTheJobWithItsStatus) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  struct Case {
    int signal;
    bool underMpirun;
    std::vector<int> statuses;  // those the job may exit with
    int signalReported;
    bool mayCrash;  // mpirun may end by SIGSEGV instead
  };
  const std::vector<Case> cases = {
      {SIGINT, false, {128 + SIGINT}, SIGINT, false},
      {SIGTERM, false, {128 + SIGTERM}, SIGTERM, false},
      {SIGINT, true, {1, 128 + SIGTERM}, SIGTERM, true},
      {SIGTERM, true, {1, 128 + SIGTERM}, SIGTERM, true},
  };
  const std::vector<std::string> arguments = {"--limit", "2000000000", "--workers", "1"};
  for (const Case& stopped : cases) {
    SCOPED_TRACE(std::string(strsignal(stopped.signal)) +
                 (stopped.underMpirun ? " to mpirun" : " to a rank alone"));
    const int out = testing::temporaryFile();
    const int err = testing::temporaryFile();
    const pid_t job = stopped.underMpirun
                          ? startWithOutput(kMpiexec, onRanks(2, arguments), out, err)
                          : startWithOutput(kMpi, arguments, out, err);
    // Once the search is under way: rank 0 has written a progress line.
    testing::waitForOutput(out, 60);
    kill(job, stopped.signal);
    int status = 0;
    ASSERT_TRUE(testing::waitWithin(job, 30, status)) << "the job did not end after the signal";
    const std::string errors = testing::readAll(err);
    close(out);
    close(err);
    if (stopped.mayCrash && WIFSIGNALED(status)) {
      EXPECT_EQ(SIGSEGV, WTERMSIG(status)) << errors;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << errors;
      EXPECT_NE(stopped.statuses.end(),
                std::find(stopped.statuses.begin(), stopped.statuses.end(), WEXITSTATUS(status)))
          << WEXITSTATUS(status) << "\n"
          << errors;
    }
    EXPECT_NE(std::string::npos,
              errors.find("interrupted by signal " + std::to_string(stopped.signalReported)))
        << errors;
    EXPECT_EQ(std::string::npos, errors.find("PASSED\n")) << errors;
  }
}

// The "Differences" that `primesearch-bench compare` lists, by name, in its order.
std::vector<std::string> listedDifferences(const std::string& comparison) {
  std::vector<std::string> names;
  std::istringstream lines(comparison);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Differences")) {
      inside = true;
    } else if (inside && line.starts_with("  ")) {
      const std::size_t end = line.find("  ", 2);
      names.push_back(line.substr(2, end - 2));
    } else {
      inside = false;
    }
  }
  return names;
}

// Two jobs' reports, of different workers a rank, and a job's report beside the bench's of the
// same limit, compare as the bench's own do: the settings that differ are listed, nothing that
// only the layout would make differ, and every figure that decides is read from both.
TEST(MpiTest, CompareReadsTheJobsReportBesideAnotherOrTheBenchs) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const Folder folder;
  const std::vector<std::string> common = {"--limit", "200000", "--quiet", "--one-core-rate",
                                           "1e10"};
  auto jobReport = [&](const std::string& name, const std::string& workers) {
    std::vector<std::string> arguments = common;
    for (const std::string& more :
         {std::string("--workers"), workers, std::string("--json"), folder.file(name)}) {
      arguments.push_back(more);
    }
    return testing::run(kMpiexec, onRanks(2, arguments));
  };
  ASSERT_TRUE(jobReport("one.json", "1").exitedWith(0));
  ASSERT_TRUE(jobReport("two.json", "2").exitedWith(0));
  std::vector<std::string> bench = common;
  for (const char* more : {"--workers", "1", "--json"}) {
    bench.push_back(more);
  }
  bench.push_back(folder.file("bench.json"));
  ASSERT_TRUE(testing::run(kBench, bench).exitedWith(0));

  struct Case {
    std::string oldReport;
    std::string newReport;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"one.json", "two.json", {"workers_beside_driver", "workers_by_rank"}},
      {"bench.json", "one.json", {"program name", "block_size", "ranks", "workers_by_rank"}},
  };
  for (const Case& compared : cases) {
    SCOPED_TRACE(compared.oldReport + " against " + compared.newReport);
    const Finished finished = testing::run(
        kBench, {"compare", folder.file(compared.oldReport), folder.file(compared.newReport)});
    // One run a side: too few to judge (status 5), but every figure is read from both.
    ASSERT_TRUE(finished.exitedWith(5)) << finished.err;
    EXPECT_EQ(compared.differences, listedDifferences(finished.out)) << finished.out;
    for (const char* figure : {"wall time (s)", "divisions per second", "efficiency (%)"}) {
      EXPECT_NE(std::string::npos, finished.out.find("\n" + std::string(figure) + " "))
          << figure << "\n"
          << finished.out;
    }
  }
  const std::string listed =
      testing::run(kBench, {"compare", folder.file("one.json"), folder.file("two.json")}).out;
  const std::size_t row = listed.find("  workers_beside_driver ");
  ASSERT_NE(std::string::npos, row) << listed;
  EXPECT_TRUE(listed.substr(row, listed.find('\n', row) - row).ends_with(" 1 -> 2")) << listed;
}

// Rank 0's status line as a person at a terminal sees it, on a job of one process (under mpirun
// rank 0's standard error is a pipe): drawn while the job runs, and cleared before the report,
// whether the job ends or is interrupted; the search output is left byte for byte as a run without
// the line writes it, in a file or on the same terminal. With the driver alone, the output is the
// same at every run.
TEST(MpiTest, OnATerminalRankZerosStatusLineIsDrawnThenClearedAndLeavesTheOutputAlone) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  if (!testing::scriptInstalled()) {
    GTEST_SKIP() << "script(1) is not installed";
  }
  constexpr std::int64_t kLimit = 1'000'000;
  const std::string job =
      " --limit " + std::to_string(kLimit) + " --workers 0 --one-core-rate 1e10";
  const Finished withoutLine =
      testing::run(kMpi, {"--limit", std::to_string(kLimit), "--workers", "0", "--one-core-rate",
                          "1e10", "--progress", "never"});
  ASSERT_TRUE(withoutLine.exitedWith(0)) << withoutLine.err;
  EXPECT_EQ(std::string::npos, withoutLine.err.find("ETA ")) << withoutLine.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(withoutLine.out, output));
  testing::expectSearchOutput(output, kLimit, 10'000, PrimeSieve(kLimit));

  char folder[] = "/tmp/primesearch-mpi-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string outputPath = std::string(folder) + "/out.txt";
  enum class Output { kFile, kTerminal, kNone };
  struct Case {
    std::string name;
    std::string command;
    Output output;
    int status;
  };
  const std::vector<Case> cases = {
      {"output to a file", kMpi + job + " > " + outputPath, Output::kFile, 0},
      {"output on the terminal", kMpi + job, Output::kTerminal, 0},
      // One SIGINT, to the program alone (timeout without --foreground signals the whole group
      // as well, and a second signal ends the program at once).
      {"interrupted by SIGINT",
       "timeout --foreground --preserve-status -s INT 4 " + kMpi +
           " --limit 50000000 --workers 0 --one-core-rate 1e10 > /dev/null",
       Output::kNone, 128 + SIGINT},
  };
  for (const Case& run : cases) {
    SCOPED_TRACE(run.name);
    int status = -1;
    const std::string transcript = testing::runOnATerminal(run.command, 80, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == run.status)
        << status << "\n"
        << transcript.substr(0, 2000);
    const std::size_t report = transcript.find("Machine:");
    ASSERT_NE(std::string::npos, report) << transcript.substr(0, 2000);
    const std::size_t firstDrawn = transcript.find("ETA ");
    ASSERT_LT(firstDrawn, report) << "no status line before the report";
    EXPECT_NE(std::string::npos,
              transcript.find(" of " +
                              std::string(run.output == Output::kNone ? "50000000" : "1000000")));
    const std::size_t lastDrawn = transcript.rfind("ETA ", report);
    EXPECT_LT(transcript.find("\r\x1b[K", lastDrawn), report) << "not cleared before the report";
    EXPECT_EQ(std::string::npos, transcript.find("ETA ", report)) << "drawn after the report";

    const std::string outputOnScreen = testing::searchOutputOnScreen(transcript);
    if (run.output == Output::kFile) {
      EXPECT_EQ(withoutLine.out, testing::fileText(outputPath));
      EXPECT_EQ("", outputOnScreen.substr(0, 200));
    } else if (run.output == Output::kTerminal) {
      EXPECT_EQ(withoutLine.out, outputOnScreen);
    } else {
      EXPECT_NE(std::string::npos, transcript.find("interrupted by signal 2"))
          << transcript.substr(report, 2000);
    }
  }
  std::remove(outputPath.c_str());
  rmdir(folder);
}

// A warning that rank 0 gives while its status line is on the screen, a save that fails, takes a
// line of its own, and the status line is drawn again below it.
TEST(MpiTest, OnATerminalAWarningMidSearchGetsALineOfItsOwn) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  if (!testing::scriptInstalled()) {
    GTEST_SKIP() << "script(1) is not installed";
  }
  const Folder full;
  if (const std::string why = mountAFullFileSystem(full); !why.empty()) {
    GTEST_SKIP() << why;
  }
  int status = -1;
  // The first save comes after the status line's second drawing.
  const std::string transcript = testing::runOnATerminal(
      kMpi + " --limit 1000000 --workers 0 --one-core-rate 1e10 --checkpoint " +
          full.file("state") + " --checkpoint-every 0.6s > /dev/null",
      80, status);
  umount2(full.file("").c_str(), MNT_DETACH);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript.substr(0, 2000);
  const std::size_t warning = transcript.find("primesearch-mpi: warning: cannot save");
  ASSERT_NE(std::string::npos, warning) << transcript.substr(0, 2000);
  ASSERT_LT(transcript.find("ETA "), warning) << "the warning came before the status line";
  EXPECT_NE(std::string::npos, transcript.find("ETA ", warning)) << "not drawn again";
  std::size_t warningLines = 0;
  for (const std::string& line : testing::screenLines(transcript)) {
    EXPECT_EQ(std::string::npos, line.find("ETA ")) << line.substr(0, 200);
    warningLines += line.starts_with("primesearch-mpi: warning: cannot save") ? 1U : 0U;
  }
  EXPECT_EQ(1U, warningLines);
}

// Elsewhere, --progress always has rank 0 write a plain status line to its standard error every
// five seconds, under mpirun too, and nothing of it to the search output; the other ranks write
// none. The job is stopped once a line has come.
TEST(MpiTest, AlwaysWritesPlainStatusLinesToStandardErrorOnly) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const int out = testing::temporaryFile();
  const int err = testing::temporaryFile();
  const pid_t job = startWithOutput(kMpiexec,
                                    onRanks(2, {"--limit", "2000000000", "--workers", "0",
                                                "--one-core-rate", "1e10", "--progress", "always"}),
                                    out, err);
  for (int waited = 0;
       waited < 600 && testing::readAll(err).find("progress: ") == std::string::npos; ++waited) {
    usleep(100'000);
  }
  kill(job, SIGTERM);
  int status = 0;
  ASSERT_TRUE(testing::waitWithin(job, 30, status)) << "the job did not end after SIGTERM";
  const std::string errors = testing::readAll(err);
  const std::string written = testing::readAll(out);
  close(out);
  close(err);

  std::vector<std::string> lines;
  for (std::size_t at = errors.find("progress: "); at != std::string::npos;
       at = errors.find("progress: ", at + 1)) {
    ASSERT_TRUE(at == 0 || errors[at - 1] == '\n') << errors.substr(0, 2000);
    lines.push_back(errors.substr(at, errors.find('\n', at) - at));
  }
  // Both ranks run for as long, so a second rank's lines would come with rank 0's.
  ASSERT_EQ(1U, lines.size()) << errors.substr(0, 2000);
  const std::string& line = lines[0];
  EXPECT_EQ(std::string::npos, line.find('\r')) << line;
  EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
  for (const char* field :
       {"%  candidate ", " of 2000000000  primes ", " divisions/s  ", "s elapsed  ETA "}) {
    EXPECT_NE(std::string::npos, line.find(field)) << field << " in " << line;
  }
  EXPECT_EQ(std::string::npos, written.find("progress")) << written.substr(0, 400);
  EXPECT_EQ(std::string::npos, written.find("ETA")) << written.substr(0, 400);
  for (std::size_t start = 0, end = 0; start < written.size(); start = end + 1) {
    end = std::min(written.find('\n', start), written.size());
    const char first = written[start];
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first)) != 0 || first == '[')
        << written.substr(start, 80);
  }
}

}  // namespace
}  // namespace primesearch
