// The CPU quota of the process's control group, read from trees of files laid out as /proc and the
// cgroup mounts are.

#include "concurrency/cpu_quota.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_tree.hpp"
#include "processes.hpp"

namespace primesearch {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::kUnreadable;

// Checks how a CPU quota is found, turned into a count of processors and reported. The first three
// tests need no particular machine: two build a throwaway FileTree, hand its root or a file in it
// to the reader and compare the result with a table, and one is arithmetic alone. The last test
// makes a real control group through QuotaGroup, runs the bench inside it and compares the JSON
// report and the printed text with the quota set. It skips where no such group can be made, so
// `unavailable` has to be looked at before the group is used.
const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The field `shared:9` is optional and stands before the lone dash, so type and options can only
// be found by counting from the dash. The last field names the hierarchy's controllers.
const std::string kV1Mount =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string kV2InGroup = "0::/box/job\n";
// The memory line comes first and names another group, so a reader that took the first line
// instead of the one listing `cpu` would look under /other and find nothing.
const std::string kV1InGroup = "4:memory:/other\n3:cpu,cpuacct:/box/job\n";

struct QuotaCase {
  const char* name;
  // Keys are paths relative to the tree's root, values the files' texts; kUnreadable as a text
  // makes a path that cannot be read as a file.
  std::map<std::string, std::string> files;
  std::optional<double> processors;  // nothing: no quota
  // Compared only when a quota is expected, hence empty in the cases without one.
  const char* file;                  // the setting that binds, under the root
};

// Each level's limit is quota divided by period, and the smallest wins: in "v2 stricter parent"
// the group has 400000 / 100000 = 4 and its parent 50000 / 25000 = 2, so 2 is expected with the
// parent's file. A level that cannot be parsed is passed over without ending the walk: with seven
// malformed levels below it, the top's 400000 / 100000 still gives 4.
TEST(CpuQuotaTest, TheTightestQuotaOfTheGroupAndItsParentsBinds) {
  const QuotaCase cases[] = {
      {"v2 without a limit",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/box/cpu.max", "max 100000\n"}},
       std::nullopt,
       ""},
      {"v2 fractional quota",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", "150000 100000\n"}},
       1.5,
       "sys/fs/cgroup/box/job/cpu.max"},
      {"v2 stricter parent",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/box/cpu.max", "50000 25000\n"}},
       2.0,
       "sys/fs/cgroup/box/cpu.max"},
      {"v2 own group stricter than its parent",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/box/cpu.max", "800000 100000\n"}},
       3.0,
       "sys/fs/cgroup/box/job/cpu.max"},
      {"v1 cpu controller",
       {{"proc/self/cgroup", kV1InGroup},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.0,
       "sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_quota_us"},
      {"v1 without a limit",
       {{"proc/self/cgroup", kV1InGroup},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt,
       ""},
      {"v1 and v2 both mounted, the v1 quota tighter",
       {{"proc/self/cgroup", kV1InGroup + kV2InGroup},
        {"proc/self/mountinfo", kV1Mount + kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       1.0,
       "sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us"},
      {"a container's mount shows its own group at the top",
       {{"proc/self/cgroup", "0::/kubepods/pod7\n"},
        {"proc/self/mountinfo",
         "30 25 0:26 /kubepods/pod7 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
       2.5,
       "sys/fs/cgroup/cpu.max"},
      {"a mount point with a space, escaped in mountinfo",
       {{"proc/self/cgroup", "0::/job\n"},
        {"proc/self/mountinfo", "30 25 0:26 / /cg\\040roups rw - cgroup2 cgroup2 rw\n"},
        {"cg roups/job/cpu.max", "100000 100000\n"}},
       1.0,
       "cg roups/job/cpu.max"},
      {"a group outside what the mount shows",
       {{"proc/self/cgroup", "0::/../../elsewhere\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt,
       ""},
      {"no cgroup mount",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
        {"sys/fs/cgroup/box/job/cpu.max", "100000 100000\n"}},
       std::nullopt,
       ""},
      {"no /proc at all", {}, std::nullopt, ""},
      {"missing cpu.max",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cgroup.procs", ""}},
       std::nullopt,
       ""},
      {"unreadable files",
       {{"proc/self/cgroup", kV2InGroup},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/box/job/cpu.max", kUnreadable},
        {"sys/fs/cgroup/box/cpu.max", kUnreadable}},
       std::nullopt,
       ""},
      {"unreadable /proc/self/cgroup",
       {{"proc/self/cgroup", kUnreadable},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt,
       ""},
      {"malformed settings at every level but one",
       {{"proc/self/cgroup", "0::/a/b/c/d/e/f/g\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/a/b/c/d/e/f/g/cpu.max", "abc 100000\n"},
        {"sys/fs/cgroup/a/b/c/d/e/f/cpu.max", "100000\n"},
        {"sys/fs/cgroup/a/b/c/d/e/cpu.max", "200000 0\n"},
        {"sys/fs/cgroup/a/b/c/d/cpu.max", "-100000 100000\n"},
        {"sys/fs/cgroup/a/b/c/cpu.max", "99999999999999999999 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "100000 100000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4.0,
       "sys/fs/cgroup/cpu.max"},
      {"malformed v1 settings",
       {{"proc/self/cgroup", kV1InGroup},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_quota_us", "2e5\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "\n"}},
       std::nullopt,
       ""},
      {"malformed /proc files",
       {{"proc/self/cgroup", "garbage\n::\n0:\n"},
        {"proc/self/mountinfo", "- -\n30 25 - cgroup2\n  -  \n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt,
       ""},
  };
  for (const QuotaCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const FileTree tree(testCase.files);
    const std::optional<CpuQuota> quota = readCpuQuota(tree.root());
    // Has to be an ASSERT: past it, a quota found means an expected one exists to dereference. A
    // failure leaves the whole test, so later cases do not run.
    ASSERT_EQ(testCase.processors.has_value(), quota.has_value());
    if (quota) {
      EXPECT_DOUBLE_EQ(*testCase.processors, quota->processors);
      EXPECT_EQ(tree.root() / testCase.file, quota->file);
      // The statistics must come from the group whose quota binds, which may be a parent, and not
      // simply from the process's own group.
      EXPECT_EQ(quota->file.parent_path() / "cpu.stat", quota->statFile);
    }
  }
}

TEST(CpuQuotaTest, UsableProcessorsAreTheAffinityCountCappedByTheQuotaRoundedUp) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t usable;
  };
  // The result is the smaller of the affinity count and the quota rounded up, and at least 1. With
  // 64 allowed, 2.01 rounds up to 3; with 8 allowed, 0.01 gives 1; an affinity count of 0 still
  // gives 1.
  const Case cases[] = {
      {15, std::nullopt, 15}, {64, 2.0, 2},         {64, 1.5, 2},
      {64, 2.01, 3},          {2, 8.0, 2},          {1, 2.0, 1},
      {8, 0.01, 1},           {0, std::nullopt, 1},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(::testing::Message()
                 << testCase.affinity << " allowed, quota " << testCase.quota.value_or(-1));
    std::optional<CpuQuota> quota;
    if (testCase.quota) {
      quota = CpuQuota{.processors = *testCase.quota, .file = "cpu.max", .statFile = "cpu.stat"};
    }
    const UsableProcessors usable = usableProcessors(testCase.affinity, quota);
    EXPECT_EQ(testCase.usable, usable.count);
    // The quota is handed on even when it does not decide: 2 allowed under a quota of 8 gives 2
    // processors, with the quota still present.
    EXPECT_EQ(testCase.quota.has_value(), usable.quota.has_value());
  }
}

// The two versions count throttled time in different units: v2's throttled_usec of 950000
// microseconds is 0.95 s, v1's throttled_time of 2500000000 nanoseconds is 2.5 s. Absent or
// malformed counts give nothing rather than zeros.
TEST(CpuQuotaTest, ThrottlingIsReadFromEitherVersionsStatistics) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Throttling> expected;
  };
  const Case cases[] = {
      {"v2",
       "usage_usec 5000\nuser_usec 4000\nsystem_usec 1000\nnr_periods 31\nnr_throttled 28\n"
       "throttled_usec 950000\nnr_bursts 0\nburst_usec 0\n",
       Throttling{.periods = 31, .throttledPeriods = 28, .throttledSeconds = 0.95}},
      {"v1", "nr_periods 12\nnr_throttled 3\nthrottled_time 2500000000\n",
       Throttling{.periods = 12, .throttledPeriods = 3, .throttledSeconds = 2.5}},
      {"no throttling counts", "usage_usec 5000\n", std::nullopt},
      {"malformed counts", "nr_periods twelve\nnr_throttled 3\n", std::nullopt},
      {"no such file", nullptr, std::nullopt},
      {"unreadable", kUnreadable, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::map<std::string, std::string> files;
    // A null text leaves the file out, so the reader meets a missing file in a directory that
    // exists.
    if (testCase.text != nullptr) {
      files["cpu.stat"] = testCase.text;
    }
    const FileTree tree(files);
    const std::optional<Throttling> throttling = readThrottling(tree.root() / "cpu.stat");
    ASSERT_EQ(testCase.expected.has_value(), throttling.has_value());
    if (throttling) {
      EXPECT_EQ(testCase.expected->periods, throttling->periods);
      EXPECT_EQ(testCase.expected->throttledPeriods, throttling->throttledPeriods);
      EXPECT_DOUBLE_EQ(testCase.expected->throttledSeconds, throttling->throttledSeconds);
    }
  }
}

// A control group with a CPU quota, made for one test at the top of a cpu hierarchy and removed at
// the end. Where the machine does not let a test make one, `unavailable` says why.
class QuotaGroup {
 public:
  // Finds a mounted cpu hierarchy, makes a directory in it and writes the quota. Each failure
  // fills `unavailable` instead of throwing, so the caller can skip with the reason.
  explicit QuotaGroup(std::int64_t processors) {
    if (geteuid() != 0) {
      unavailable = "making a control group needs root";
      return;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<fs::path> v1;
    std::optional<fs::path> v2;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
        words.push_back(word);
      }
      // The number of optional fields before the dash varies, so it is searched for; the mount's
      // root and mount point have fixed places, words 3 and 4.
      const auto dash = std::find(words.begin(), words.end(), "-");
      // The size test comes first because it guards words[3], and the distance test guarantees
      // that dash[1] to dash[3] exist below.
      if (words.size() < 5 || words[3] != "/" || dash == words.end() || words.end() - dash < 4) {
        continue;  // only a whole hierarchy, seen from its top
      }
      const std::string& type = dash[1];
      // Commas at both ends let one search match a whole name: "rw,cpu,cpuacct" becomes
      // ",rw,cpu,cpuacct,", which holds ",cpu,", while cpuacct alone would not match.
      const std::string options = "," + dash[3] + ",";
      if (type == "cgroup" && options.find(",cpu,") != std::string::npos) {
        v1 = words[4];
      } else if (type == "cgroup2") {
        // In cgroup2 a child group has cpu.max only if its parent lists the cpu controller here.
        std::ifstream control(fs::path(words[4]) / "cgroup.subtree_control");
        const std::string enabled((std::istreambuf_iterator<char>(control)), {});
        if ((" " + enabled).find(" cpu") != std::string::npos) {
          v2 = words[4];
        }
      }
    }
    if (!v1 && !v2) {
      unavailable =
          "no cpu controller mounted whole: neither a v1 cpu hierarchy nor cgroup2 "
          "with cpu enabled for its groups";
      return;
    }
    // A v1 hierarchy is preferred when both are found. The process id keeps test processes running
    // at the same time out of each other's groups.
    const fs::path directory =
        (v1 ? *v1 : *v2) / ("primesearch-quota-test-" + std::to_string(getpid()));
    std::error_code error;
    // A directory that already exists also returns false here; directory_ then stays empty, and
    // the destructor does not remove a group this object did not make.
    if (!fs::create_directory(directory, error)) {
      unavailable = "cannot make " + directory.string() + ": " + error.message();
      return;
    }
    // Set before the writes because write() builds its paths from it; from here on the destructor
    // removes the group, even if setting the quota fails.
    directory_ = directory;
    // Two processors become 200000 microseconds of CPU time in each period of 100000. v1 takes the
    // two numbers in separate files, v2 on one line with the quota first.
    const bool set = v1 ? write("cpu.cfs_period_us", "100000") &&
                              write("cpu.cfs_quota_us", std::to_string(processors * 100'000))
                        : write("cpu.max", std::to_string(processors * 100'000) + " 100000");
    if (!set) {
      unavailable = "cannot set a quota in " + directory.string();
    }
  }
  QuotaGroup(const QuotaGroup&) = delete;
  QuotaGroup& operator=(const QuotaGroup&) = delete;
  ~QuotaGroup() {
    if (!directory_.empty()) {
      // A control group goes with a plain rmdir, since its control files cannot be deleted one by
      // one. The kernel refuses while a process is still in it, which would show here.
      EXPECT_EQ(0, rmdir(directory_.c_str())) << directory_;
    }
  }

  // Runs the program inside the group, standard output to /dev/null.
  testing::Finished run(const std::string& program, const std::vector<std::string>& arguments) {
    // Made before the fork, so that the child's standard error and the parent's reading share it.
    const int err = testing::temporaryFile();
    const pid_t child = fork();
    if (child == 0) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      // The child moves itself before it executes the program, so the quota covers the program
      // from its start and the test process stays outside the group.
      if (!write("cgroup.procs", std::to_string(getpid()))) {
        // _exit skips the exit handlers and buffered output copied from the test process; the
        // status 126 then fails the caller's check for 0.
        _exit(126);
      }
      testing::execute(program, arguments);
    }
    testing::Finished finished;
    // Waiting first means the program's messages are complete when read, and that the child has
    // left the group before the destructor's rmdir.
    waitpid(child, &finished.status, 0);
    finished.err = testing::readAll(err);
    close(err);
    return finished;
  }

  // Empty means the group stands with its quota set; run() is meant only for that state.
  std::string unavailable;

 private:
  bool write(const char* file, const std::string& text) const {
    std::ofstream out(directory_ / file);
    // The flush makes the kernel's answer arrive before the stream is tested. Without it a refused
    // value would surface only when the stream closes, after success had been returned.
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  // Empty until this object has made the group, which is how the destructor knows whether it owns
  // one.
  fs::path directory_;
};

std::size_t affinityCount() {
  // Falls back to 1 when the mask cannot be read, which makes the test below skip.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0
             ? static_cast<std::size_t>(CPU_COUNT(&allowed))
             : 1;
}

TEST(CpuQuotaTest, UnderARealQuotaTheBenchStartsWorkersForItAndRatesItsEfficiencyAgainstIt) {
  // Two processors' worth, where more are allowed; one where only two are, so that the quota and
  // not the affinity mask decides either way.
  const std::int64_t quota = affinityCount() > 2 ? 2 : 1;
  if (affinityCount() < 2) {
    GTEST_SKIP() << "a quota below the affinity mask needs two processors allowed";
  }
  QuotaGroup group(quota);
  if (!group.unavailable.empty()) {
    GTEST_SKIP() << group.unavailable;
  }
  char json[] = "/tmp/primesearch-quota-XXXXXX";
  // mkstemp fills in the name and creates the file; its descriptor is closed at once because the
  // bench is given the path.
  close(mkstemp(json));
  const testing::Finished finished =
      group.run(PRIMESEARCH_BENCH_EXE, {"--limit", "200000", "--quiet", "--json", json});
  std::ifstream file(json);
  // With exceptions off, broken JSON gives a discarded value, so a failed run is reported first,
  // with its messages.
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  // Removed ahead of the assertions, as a failing ASSERT returns at once and would leave the file
  // behind.
  unlink(json);
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  ASSERT_FALSE(report.is_discarded());

  const nlohmann::json& context = report["context"];
  EXPECT_EQ(quota, context["processors_usable"]);
  EXPECT_EQ(affinityCount(), context["processors_allowed"]);
  ASSERT_TRUE(context["cpu_quota"].is_object());
  EXPECT_DOUBLE_EQ(static_cast<double>(quota), context["cpu_quota"]["processors"].get<double>());
  // The driver divides too, so it takes one of the processors: a quota of 2 leaves one worker, a
  // quota of 1 none.
  EXPECT_EQ(quota - 1, report["settings"]["workers_beside_driver"]);
  const nlohmann::json& run = report["runs"][0];
  const double rate = run["divisions_per_second"].get<double>();
  const double oneCore = report["one_core"]["divisions_per_second"].get<double>();
  // Efficiency is measured against the quota, not the affinity mask: under a quota of 2, a rate
  // 1.8 times that of one core is 0.9, however many processors are allowed.
  EXPECT_NEAR(rate / (static_cast<double>(quota) * oneCore),
              run["efficiency_fraction"].get<double>(), 1e-9);
  ASSERT_TRUE(run["cpu_throttling"].is_object());
  // Only the figure's presence and sign are certain, as a short run may end without being
  // throttled.
  EXPECT_GE(run["cpu_throttling"]["throttled_periods"].get<std::int64_t>(), 0);
  // With a quota of 2 and 8 processors allowed this ends in "2 (CPU quota 2.00; affinity 8 of ";
  // the number after that is left unchecked.
  const std::string expected = "processors usable:            " + std::to_string(quota) +
                               " (CPU quota " + std::to_string(quota) + ".00; affinity " +
                               std::to_string(affinityCount()) + " of ";
  EXPECT_NE(std::string::npos, finished.err.find(expected)) << finished.err;
}

}  // namespace
}  // namespace primesearch
