// Comparing two reports: the judgement of each figure, what is refused, and the program's statuses
// on a table of fixture reports (tests/fixtures/compare_*.json).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_tool/compare/comparison.hpp"
#include "bench_tool/compare/comparison_forms.hpp"
#include "comparison_rows.hpp"
#include "processes.hpp"

namespace primesearch::bench {
namespace {

using nlohmann::json;
using testing::Finished;
using testing::mentions;
using testing::rowOf;
using testing::run;

const std::string kBench = PRIMESEARCH_BENCH_EXE;
const std::string kFixtures = PRIMESEARCH_FIXTURES;

// A report of runs with these wall times, each of 2e9 divisions.
json reportOf(const std::vector<double>& walls, double oneCoreRate = 1e9) {
  json runs = json::array();
  for (const double wall : walls) {
    runs.push_back({{"wall_seconds", wall},
                    {"divisions_per_second", 2e9 / wall},
                    {"efficiency_fraction", 2e9 / wall / (4 * oneCoreRate)},
                    {"interrupted", false}});
  }
  return {{"schema", 2},
          {"program", {{"name", "primesearch-bench"}, {"version", "v1"}}},
          {"context", {{"path", "avx2"}}},
          {"settings", {{"limit", 1000000}, {"workers_beside_driver", 3}}},
          {"one_core", {{"divisions_per_second", oneCoreRate}, {"source", "measured"}}},
          {"runs", runs}};
}

// Five runs against five that do not overlap: 2 of the (10 choose 5) = 252 orderings are as far
// apart, so p = 2/252 whichever way they moved.
constexpr double kApart = 2.0 / 252;

TEST(CompareTest, EachFigureIsJudgedByItsMediansItsChangeAndTheRankTest) {
  const std::vector<double> old{1.000, 1.004, 1.002, 1.001, 1.003};  // median 1.002
  struct Case {
    const char* name;
    std::vector<double> walls;
    double threshold;
    double wallChangePercent;  // by hand, from the medians
    std::optional<double> pValue;
    Judgement wall;
    Judgement rate;
    bool regressed;
  };
  const std::vector<Case> cases{
      {"slower",
       {1.20, 1.22, 1.21, 1.24, 1.23},
       2,
       (1.22 - 1.002) / 1.002 * 100,
       kApart,
       Judgement::kWorse,
       Judgement::kWorse,
       true},
      {"faster",
       {0.80, 0.82, 0.81, 0.84, 0.83},
       2,
       (0.82 - 1.002) / 1.002 * 100,
       kApart,
       Judgement::kBetter,
       Judgement::kBetter,
       false},
      // Real (p = 2/252) but within the threshold, and then beyond a smaller one.
      {"1% slower, 2% threshold",
       {1.012, 1.014, 1.013, 1.011, 1.010},
       2,
       1.012 / 1.002 * 100 - 100,
       kApart,
       Judgement::kSame,
       Judgement::kSame,
       false},
      {"1% slower, 0.5% threshold",
       {1.012, 1.014, 1.013, 1.011, 1.010},
       0.5,
       1.012 / 1.002 * 100 - 100,
       kApart,
       Judgement::kWorse,
       Judgement::kWorse,
       true},
      // Interleaved: U = 12 of 25, as likely as any; beyond the threshold but not real.
      {"same",
       {0.9, 1.0015, 1.0025, 1.0035, 1.1},
       2,
       (1.0025 - 1.002) / 1.002 * 100,
       std::nullopt,
       Judgement::kSame,
       Judgement::kSame,
       false},
      {"four runs",
       {1.20, 1.22, 1.21, 1.24},
       2,
       (1.215 - 1.002) / 1.002 * 100,
       std::nullopt,
       Judgement::kNoTest,
       Judgement::kNoTest,
       false},
  };
  for (const Case& c : cases) {
    const Comparison comparison =
        compareReports(reportOf(old), reportOf(c.walls), c.threshold, false);
    ASSERT_FALSE(comparison.refusal) << c.name;
    const FigureRow* wall = rowOf(comparison, "wall_seconds");
    const FigureRow* rate = rowOf(comparison, "divisions_per_second");
    ASSERT_NE(nullptr, wall) << c.name;
    ASSERT_NE(nullptr, rate) << c.name;
    EXPECT_DOUBLE_EQ(1.002, wall->oldMedian) << c.name;
    ASSERT_TRUE(wall->changePercent) << c.name;
    EXPECT_NEAR(c.wallChangePercent, *wall->changePercent, 1e-9) << c.name;
    if (c.pValue) {
      EXPECT_NEAR(*c.pValue, wall->pValue.value_or(-1), 1e-12) << c.name;
      EXPECT_TRUE(wall->exact) << c.name;
    }
    EXPECT_EQ(c.wall, wall->judgement) << c.name;
    EXPECT_EQ(c.rate, rate->judgement) << c.name;
    EXPECT_EQ(c.regressed, comparison.regressed()) << c.name;
    EXPECT_EQ(c.wall != Judgement::kNoTest, comparison.tested()) << c.name;
    const Outcome outcome = c.wall == Judgement::kNoTest ? Outcome::kCannotJudge
                            : c.regressed                ? Outcome::kRegression
                                                         : Outcome::kNoRegression;
    EXPECT_EQ(outcome, comparison.outcome()) << c.name;
    if (c.wall == Judgement::kNoTest) {
      EXPECT_FALSE(wall->pValue) << c.name;
    }
  }
}

TEST(CompareTest, EfficiencyIsComparedOnlyAgainstTheSameOneCoreRate) {
  const std::vector<double> walls{1.0, 1.1, 1.2, 1.3, 1.4};
  const Comparison alike = compareReports(reportOf(walls), reportOf(walls), 2, false);
  ASSERT_NE(nullptr, rowOf(alike, "efficiency_fraction"));
  EXPECT_EQ(Judgement::kSame, rowOf(alike, "efficiency_fraction")->judgement);

  const Comparison unlike = compareReports(reportOf(walls), reportOf(walls, 1.1e9), 2, false);
  EXPECT_EQ(nullptr, rowOf(unlike, "efficiency_fraction"));
  EXPECT_NE(nullptr, rowOf(unlike, "wall_seconds"));
  EXPECT_TRUE(mentions(unlike.notes, "one core's rate")) << ::testing::PrintToString(unlike.notes);
}

TEST(CompareTest, OtherWorkIsRefusedUnlessForcedAndEveryOtherDifferenceIsListed) {
  const std::vector<double> walls{1.0, 1.1, 1.2, 1.3, 1.4};
  json other = reportOf(walls);
  other["settings"]["limit"] = 2000000;
  other["settings"]["workers_beside_driver"] = 7;
  other["context"]["path"] = "portable";
  other["program"]["version"] = "v2";
  const Comparison refused = compareReports(reportOf(walls), other, 2, false);
  ASSERT_TRUE(refused.refusal);
  EXPECT_NE(std::string::npos, refused.refusal->find("2000000")) << *refused.refusal;

  const Comparison forced = compareReports(reportOf(walls), other, 2, true);
  EXPECT_FALSE(forced.refusal);
  std::vector<std::string> listed;
  for (const Comparison::Difference& difference : forced.differences) {
    listed.push_back(difference.what + ": " + difference.oldValue + " -> " + difference.newValue);
  }
  for (const char* expected : {"limit: 1000000 -> 2000000", "workers_beside_driver: 3 -> 7",
                               "path: avx2 -> portable", "program version: v1 -> v2"}) {
    EXPECT_TRUE(mentions(listed, expected)) << expected << "\n" << ::testing::PrintToString(listed);
  }
  EXPECT_EQ(4U, listed.size()) << ::testing::PrintToString(listed);

  json sweep = reportOf(walls);
  sweep["sweep"] = json::array({{{"threads_dividing", 1}}});
  EXPECT_TRUE(compareReports(reportOf(walls), sweep, 2, true).refusal);
}

// An interrupted run did less work: its figures stay out. The latency and spread rows say what
// moved but do not decide.
TEST(CompareTest, InterruptedRunsStayOutAndLatencyRowsDoNotDecide) {
  json old = reportOf({1.0, 1.1, 1.2, 1.3, 1.4});
  json fresh = reportOf({1.0, 1.1, 1.2, 1.3, 1.4});
  for (std::size_t at = 0; at < 5; ++at) {
    const double index = static_cast<double>(at);
    old["runs"][at]["check_seconds"] = {{"p99", 1e-6 * (1 + 0.01 * index)}};
    fresh["runs"][at]["check_seconds"] = {{"p99", 2e-6 * (1 + 0.01 * index)}};
    // The driver, then three workers with an even and an uneven share of the work.
    old["runs"][at]["threads"] = json::array(
        {{{"divisions", 5}}, {{"divisions", 100}}, {{"divisions", 100}}, {{"divisions", 100}}});
    fresh["runs"][at]["threads"] = json::array(
        {{{"divisions", 5}}, {{"divisions", 50}}, {{"divisions", 100}}, {{"divisions", 150}}});
  }
  json cut = old["runs"][0];
  cut["wall_seconds"] = 0.01;
  cut["interrupted"] = true;
  old["runs"].push_back(cut);

  const Comparison comparison = compareReports(old, fresh, 2, false);
  const FigureRow* wall = rowOf(comparison, "wall_seconds");
  ASSERT_NE(nullptr, wall);
  EXPECT_EQ(5U, wall->oldValues.size());
  EXPECT_DOUBLE_EQ(1.2, wall->oldMedian);
  EXPECT_TRUE(mentions(comparison.notes, "interrupted"));

  const FigureRow* latency = rowOf(comparison, "check_seconds.p99");
  ASSERT_NE(nullptr, latency);
  EXPECT_NEAR(100, latency->changePercent.value_or(0), 1e-9);
  EXPECT_EQ(Judgement::kWorse, latency->judgement);
  const FigureRow* spread = rowOf(comparison, "threads.divisions_spread_fraction");
  ASSERT_NE(nullptr, spread);
  EXPECT_DOUBLE_EQ(0, spread->oldMedian);
  EXPECT_DOUBLE_EQ(1, spread->newMedian);  // (150 - 50) / 100
  EXPECT_FALSE(comparison.regressed());
}

TEST(CompareTest, TheProgramJudgesTheFixturesAndRefusesWhatItCannotCompare) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;  // on standard output, or on standard error for a refusal
  };
  const std::string old = kFixtures + "/compare_old.json";
  auto fixture = [](const char* name) { return kFixtures + "/compare_" + name + ".json"; };
  const std::vector<Case> cases{
      {{old, fixture("same")}, 0, "Verdict: no significant regression"},
      // The slower report's runs are on another path: judged only when forced.
      {{old, fixture("slower")},
       5,
       "Verdict: CANNOT JUDGE: another machine: path avx2 -> portable"},
      {{old, fixture("slower"), "--force"}, 4, "Verdict: REGRESSION: wall time (s) +19.6%"},
      {{old, fixture("slower"), "--force", "--threshold", "25"},
       0,
       "Verdict: no significant regression"},
      {{old, fixture("slower"), "--force"}, 4, "path                         avx2 -> portable"},
      {{old, fixture("faster")}, 0, "improved: wall time (s) -19.6%"},
      {{old, fixture("faster")}, 0, "workers_beside_driver        3 -> 7"},
      {{old, fixture("few")},
       5,
       "Verdict: CANNOT JUDGE: too few runs: 5 old and 4 new complete, fewer than 5 a side"},
      {{old, fixture("other_limit")}, 2, "different work: limit 30000 against 40000"},
      {{old, fixture("other_limit"), "--force"}, 4, "REGRESSION"},
      {{old, fixture("corrupt")}, 2, "is not JSON"},
      {{old, fixture("missing")}, 2, "No such file or directory"},
      {{old, fixture("not_a_report")}, 2, "is not a report"},
      // A report whose members are of other types is judged as far as it can be, never a crash.
      {{fixture("odd_types"), fixture("odd_types")}, 5, "nothing to judge"},
      {{old}, 2, "give two reports"},
      {{old, fixture("same"), "--format", "tsv"}, 2, "tsv"},
      {{old, fixture("slower"), "--force", "--format", "markdown"},
       4,
       "| wall time (s) | 1.02 | 1.6% | 1.22 | 1.3% | +19.6% | +16.7% to +22.5% | 0.0079 | 5/5 | "
       "**slower** |"},
      // Each median in the unit its label gives: efficiency in percent, not as a fraction.
      {{old, fixture("slower"), "--force", "--format", "csv"},
       4,
       "efficiency_fraction,\"efficiency (%)\",%,49.019600000000004,"},
      {{old, fixture("slower"), "--force", "--format", "csv"},
       4,
       "wall_seconds,\"wall time (s)\",s,1.02,1.5501,1.22,1.2960,19.6078,16.6667,22.5490,"
       "0.00793651,,true,5,5,0,mann-whitney-u,slower,true"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"compare"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished finished = run(kBench, arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_TRUE(finished.exitedWith(c.status)) << where << "\n" << finished.err << finished.out;
    const std::string& text = c.status == 2 ? finished.err : finished.out;
    EXPECT_NE(std::string::npos, text.find(c.said)) << where << "\n" << text;
    if (c.status == 2) {
      EXPECT_EQ("", finished.out) << where;
    }
  }
}

json readJson(const std::string& path) {
  std::ifstream file(path);
  return json::parse(file, nullptr, false);
}

// A report of this machine, with a limit and one core's rate of its own, for baselines: a
// baseline from another machine is not judged.
const json& thisMachinesReport() {
  static const json report = [] {
    char name[] = "/tmp/primesearch-machine-XXXXXX";
    close(mkstemp(name));
    const Finished finished = run(kBench, {"--limit", "30000", "--repetitions", "5", "--quiet",
                                           "--one-core-rate", "1.25e9", "--json", name});
    json read = readJson(name);
    unlink(name);
    EXPECT_TRUE(finished.exitedWith(0)) << finished.err;
    return read;
  }();
  return report;
}

// This machine's report with each run's wall time `wall` (times a hundredth of its index, so that
// no two tie) and its rate `rate`, with the efficiency that rate gives at the report's one core's
// rate, written to a temporary file; returns the file's name. (The efficiencies of real runs this
// small vary by half from run to run: left as they were, they would decide the comparison by
// chance.)
std::string baselineFile(double wall, double rate, const std::function<void(json&)>& change = {}) {
  json baseline = thisMachinesReport();
  const double oneCore = baseline["one_core"]["divisions_per_second"];
  double index = 0;
  for (json& oneRun : baseline["runs"]) {
    oneRun["wall_seconds"] = wall * (1 + 0.01 * index++);
    oneRun["divisions_per_second"] = rate;
    const auto threads = static_cast<double>(std::max<std::size_t>(oneRun["threads"].size(), 1));
    oneRun["efficiency_fraction"] = rate / (threads * oneCore);
  }
  if (change) {
    change(baseline);
  }
  char name[] = "/tmp/primesearch-baseline-XXXXXX";
  close(mkstemp(name));
  std::ofstream(name) << baseline.dump();
  return name;
}

// A run with --baseline compares itself as soon as it ends, with the statuses compare gives:
// against a baseline far slower than any real run, one far faster, and ones it cannot judge.
TEST(CompareTest, ARunWithABaselineComparesItselfAndSaysWhenItCannotJudge) {
  struct Case {
    const char* name;
    double wallSeconds;
    double divisionsPerSecond;
    std::function<void(json&)> change;
    std::vector<std::string> arguments;
    int status;
    std::string said;
  };
  const std::vector<std::string> fiveRuns{"--limit", "30000", "--repetitions", "5", "--quiet"};
  const std::vector<Case> cases{
      {"faster", 1000, 1, {}, fiveRuns, 0, "improved: wall time (s)"},
      {"slower", 1e-9, 1e18, {}, fiveRuns, 4, "Verdict: REGRESSION: wall time (s)"},
      {"two runs",
       1e-9,
       1e18,
       {},
       {"--limit", "30000", "--repetitions", "2", "--quiet"},
       5,
       "Verdict: CANNOT JUDGE: too few runs: 5 old and 2 new complete, fewer than 5 a side"},
      {"another host and processor", 1e-9, 1e18,
       [](json& report) {
         report["host"] = "elsewhere";
         report["context"]["cpu_model"] = "Another Processor";
       },
       fiveRuns, 5, "Verdict: CANNOT JUDGE: another machine: host elsewhere -> "},
      {"every baseline run interrupted", 1e-9, 1e18,
       [](json& report) {
         for (json& oneRun : report["runs"]) {
           oneRun["interrupted"] = true;
         }
       },
       fiveRuns, 5, "Verdict: CANNOT JUDGE: every run of the old side was interrupted"},
  };
  for (const Case& c : cases) {
    const std::string baseline = baselineFile(c.wallSeconds, c.divisionsPerSecond, c.change);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--baseline", baseline});
    const Finished finished = run(kBench, arguments);
    unlink(baseline.c_str());
    EXPECT_TRUE(finished.exitedWith(c.status)) << c.name << "\n" << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(c.said)) << c.name << "\n" << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("...... PASSED")) << c.name;
  }

  const std::string old = kFixtures + "/compare_old.json";
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--limit", "40000", "--baseline", old},
        std::vector<std::string>{"--limit", "30000", "--baseline", kFixtures + "/nothing.json"},
        std::vector<std::string>{"--limit", "30000", "--threshold", "5"}}) {
    const Finished finished = run(kBench, refused);
    EXPECT_TRUE(finished.exitedWith(2)) << ::testing::PrintToString(refused) << finished.err;
    EXPECT_EQ("", finished.out);
  }
}

// Unless told otherwise, a run rates itself against its baseline's one core's rate, so that the
// two efficiencies compare.
TEST(CompareTest, ARunWithABaselineTakesItsOneCoresRate) {
  const std::string baseline = baselineFile(1000, 1);
  struct Case {
    std::vector<std::string> rate;
    double expected;
    std::string source;
  };
  for (const Case& c :
       {Case{{}, 1.25e9, "from " + baseline}, Case{{"--one-core-rate", "3e9"}, 3e9, "given"}}) {
    char name[] = "/tmp/primesearch-rated-XXXXXX";
    close(mkstemp(name));
    std::vector<std::string> arguments{"--limit",    "30000",  "--repetitions", "5", "--quiet",
                                       "--baseline", baseline, "--json",        name};
    arguments.insert(arguments.end(), c.rate.begin(), c.rate.end());
    const Finished finished = run(kBench, arguments);
    const json written = readJson(name);
    unlink(name);
    EXPECT_TRUE(finished.exitedWith(0)) << finished.err;
    EXPECT_DOUBLE_EQ(c.expected, written["one_core"]["divisions_per_second"].get<double>());
    EXPECT_EQ(c.source, written["one_core"]["source"]);
    const bool efficiencyCompared = finished.err.find("\nefficiency (%) ") != std::string::npos;
    EXPECT_EQ(c.rate.empty(), efficiencyCompared) << finished.err;
  }
  unlink(baseline.c_str());
}

// --baseline and --one-core-rate read their file once, so that a pipe gives the run its report as a
// file on the disk does (read twice, the second reading found the pipe empty and the option was
// dropped without a word).
TEST(CompareTest, AReportGivenThroughAPipeIsUsedAsAFileIs) {
  const std::string name = baselineFile(1e-9, 1e18);
  const Finished compared =
      run("/bin/bash",
          {"-c", "exec \"$0\" --limit 30000 --repetitions 5 --quiet --baseline <(cat \"$1\")",
           kBench, name});
  unlink(name.c_str());
  EXPECT_TRUE(compared.exitedWith(4)) << compared.err;
  EXPECT_NE(std::string::npos, compared.err.find("Verdict: REGRESSION: wall time (s)"))
      << compared.err;

  const std::string old = kFixtures + "/compare_old.json";
  char report[] = "/tmp/primesearch-rate-XXXXXX";
  close(mkstemp(report));
  const Finished rated = run(
      "/bin/bash",
      {"-c",
       "cat \"$1\" | exec \"$0\" --limit 30000 --quiet --one-core-rate /dev/stdin --json \"$2\"",
       kBench, old, report});
  const json written = readJson(report);
  unlink(report);
  ASSERT_TRUE(rated.exitedWith(0)) << rated.err;
  EXPECT_EQ("from /dev/stdin", written["one_core"]["source"]);
  EXPECT_DOUBLE_EQ(1e9, written["one_core"]["divisions_per_second"].get<double>());
}

TEST(CompareTest, OneCoresRateIsTakenFromANumberOrAReportAndTheReportSaysWhich) {
  struct Case {
    std::string given;
    double rate;
    std::string source;
  };
  const std::string old = kFixtures + "/compare_old.json";
  for (const Case& c : {Case{"2.5e9", 2.5e9, "given"}, Case{old, 1e9, "from " + old}}) {
    char name[] = "/tmp/primesearch-rate-XXXXXX";
    close(mkstemp(name));
    const Finished finished =
        run(kBench, {"--limit", "30000", "--quiet", "--one-core-rate", c.given, "--json", name});
    const json report = readJson(name);
    unlink(name);
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    EXPECT_DOUBLE_EQ(c.rate, report["one_core"]["divisions_per_second"].get<double>());
    EXPECT_EQ(c.source, report["one_core"]["source"]);
    const json& first = report["runs"][0];
    const double threads = static_cast<double>(std::min(
        first["threads"].size(), report["context"]["processors_usable"].get<std::size_t>()));
    EXPECT_NEAR(first["divisions_per_second"].get<double>() / (threads * c.rate),
                first["efficiency_fraction"].get<double>(), 1e-12);
  }
  for (const std::string& refused :
       {std::string("0"), std::string("-1e9"), std::string("nan"), std::string("fast"),
        std::string("/nonexistent.json"), kFixtures + "/compare_odd_types.json"}) {
    const Finished finished = run(kBench, {"--limit", "30000", "--one-core-rate", refused});
    EXPECT_TRUE(finished.exitedWith(2)) << refused << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("--one-core-rate")) << finished.err;
  }
}

}  // namespace
}  // namespace primesearch::bench
