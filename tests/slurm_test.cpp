// The README's Slurm batch script, run as it stands under a Slurm of one node that the test starts
// and stops itself (munged, slurmctld and slurmd, in a folder of their own, on ports of their own):
// only the job's size, the limit and the program's path are the test's. Skipped, saying why, where
// Slurm is not installed, the test is not root, or the daemons do not come up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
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
const std::string kReadme = PRIMESEARCH_SOURCE_DIR "/README.md";

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The README's batch script: the sh block that starts with #SBATCH lines, or empty.
std::string readmeBatchScript() {
  const std::string readme = testing::fileText(kReadme);
  const std::size_t start = readme.find("```sh\n#!/bin/bash\n#SBATCH");
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t body = start + std::string("```sh\n").size();
  const std::size_t end = readme.find("```", body);
  return end == std::string::npos ? "" : readme.substr(body, end - body);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A Slurm of one node, this machine, for the test's life.
class OneNodeSlurm {
 public:
  explicit OneNodeSlurm(const std::string& folder) : folder_(folder) {
    // Ports of this test run's own, so that a Slurm of the machine's or another run's is left be.
    const int port = 20'000 + static_cast<int>(getpid() % 20'000) * 2;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string conf = folder + "/slurm.conf";
    std::ofstream(conf) << "ClusterName=primesearch-test\n"
                        << "SlurmctldHost=" << host << "\n"
                        << "SlurmctldPort=" << port << "\nSlurmdPort=" << port + 1 << "\n"
                        << "AuthType=auth/munge\nCredType=cred/munge\n"
                        << "AuthInfo=socket=" << folder << "/munge.socket\n"
                        << "SlurmUser=root\nSlurmdUser=root\n"
                        << "StateSaveLocation=" << folder << "/state\n"
                        << "SlurmdSpoolDir=" << folder << "/spool\n"
                        << "SlurmctldPidFile=" << folder << "/slurmctld.pid\n"
                        << "SlurmdPidFile=" << folder << "/slurmd.pid\n"
                        << "SlurmctldLogFile=" << folder << "/slurmctld.log\n"
                        << "SlurmdLogFile=" << folder << "/slurmd.log\n"
                        << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                        << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
                        << "SelectTypeParameters=CR_CPU\nMpiDefault=none\nReturnToService=2\n"
                        << "NodeName=" << host << " CPUs=" << sysconf(_SC_NPROCESSORS_ONLN)
                        << " State=UNKNOWN\n"
                        << "PartitionName=test Nodes=" << host
                        << " Default=YES MaxTime=INFINITE State=UP\n";
    mkdir((folder + "/state").c_str(), 0700);
    mkdir((folder + "/spool").c_str(), 0700);
    setenv("SLURM_CONF", conf.c_str(), 1);
    started_ =
        testing::run("/usr/sbin/munged", {"--socket=" + folder + "/munge.socket",
                                          "--pid-file=" + folder + "/munged.pid",
                                          "--log-file=" + folder + "/munged.log",
                                          "--seed-file=" + folder + "/munged.seed", "--force"})
            .exitedWith(0) &&
        testing::run("/usr/sbin/slurmctld", {}).exitedWith(0) &&
        testing::run("/usr/sbin/slurmd", {}).exitedWith(0) && nodeIdleWithin(30);
  }
  OneNodeSlurm(const OneNodeSlurm&) = delete;
  OneNodeSlurm& operator=(const OneNodeSlurm&) = delete;
  ~OneNodeSlurm() {
    for (const char* daemon : {"slurmd", "slurmctld", "munged"}) {
      const std::string pid = testing::fileText(folder_ + "/" + daemon + ".pid");
      if (const int number = std::atoi(pid.c_str()); number > 0) {
        kill(number, SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unsetenv("SLURM_CONF");
  }

  bool started() const { return started_; }
  // Why it did not start: the end of the daemons' logs.
  std::string logs() const {
    std::string text;
    for (const char* log : {"munged.log", "slurmctld.log", "slurmd.log"}) {
      const std::string whole = testing::fileText(folder_ + "/" + log);
      text += std::string(log) + ": " + whole.substr(whole.size() > 600 ? whole.size() - 600 : 0);
    }
    return text;
  }

 private:
  bool nodeIdleWithin(int seconds) {
    for (int tries = 0; tries < seconds * 2; ++tries) {
      if (testing::run("/usr/bin/sinfo", {"-h", "-o", "%t"}).out.starts_with("idle")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  std::string folder_;
  bool started_ = false;
};

TEST(SlurmTest, TheReadmesBatchScriptRunsAJobOfThreeRanks) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  for (const char* program :
       {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch"}) {
    if (!executable(program)) {
      GTEST_SKIP() << program << " is not installed (Debian: slurm-wlm)";
    }
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "a Slurm of its own needs root";
  }
  if (access("/etc/munge/munge.key", R_OK) != 0) {
    GTEST_SKIP() << "munge has no key: /etc/munge/munge.key";
  }
  std::string script = readmeBatchScript();
  ASSERT_NE("", script) << "no batch script in " << kReadme;
  ASSERT_NE(std::string::npos, script.find("srun")) << script;
  replaceAll(script, "--limit 2147483648", "--limit 300000");
  replaceAll(script, "primesearch-mpi ", kMpi + " ");

  char name[] = "/tmp/primesearch-slurm-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(name));
  const std::string folder = name;
  const std::string scriptPath = folder + "/job.sh";
  std::ofstream(scriptPath) << script;
  {
    const OneNodeSlurm slurm(folder);
    if (!slurm.started()) {
      GTEST_SKIP() << "Slurm did not start here:\n" << slurm.logs();
    }
    // The size of the job is the test's: three ranks of two processors on the one node.
    const Finished job =
        testing::run("/usr/bin/sbatch", {"--wait", "--nodes=1", "--ntasks=3", "--ntasks-per-node=3",
                                         "--cpus-per-task=2", "--time=10", "--chdir=" + folder,
                                         "--output=" + folder + "/job.out", scriptPath});
    ASSERT_TRUE(job.exitedWith(0)) << job.out << job.err << testing::fileText(folder + "/job.out");
  }
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(testing::fileText(folder + "/primes.txt"), output));
  testing::expectSearchOutput(output, 300'000, 10'000, PrimeSieve(300'000));
  const nlohmann::json report =
      nlohmann::json::parse(testing::fileText(folder + "/run.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(3, report["settings"]["ranks"]);
  EXPECT_EQ("passed", report["verdict"]);
  EXPECT_FALSE(std::ifstream(folder + "/run.state").good()) << "the state outlived the job";
  testing::run("/bin/rm", {"-rf", folder});
}

}  // namespace
}  // namespace primesearch
