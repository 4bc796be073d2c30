// primesearch-mpi as a cluster's user runs it, here with several ranks on one machine.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "processes.hpp"
#include "search_output.hpp"

namespace primesearch {
namespace {

using testing::Finished;
using testing::PrimeSieve;
using testing::SearchOutput;

const std::string kMpi = PRIMESEARCH_MPI_EXE;
const std::string kMpiexec = PRIMESEARCH_MPIEXEC;

std::vector<std::string> onRanks(int ranks, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--oversubscribe", "--allow-run-as-root", "-np",
                                      std::to_string(ranks), kMpi};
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

TEST(MpiTest, ARankThatDiesEndsTheJobWithoutAPassedVerdict) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const int out = testing::temporaryFile();
  const int err = testing::temporaryFile();
  const pid_t job = fork();
  if (job == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    testing::execute(kMpiexec, onRanks(3, {"--limit", "2000000000", "--workers", "1"}));
  }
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

}  // namespace
}  // namespace primesearch
