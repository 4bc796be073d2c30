// compare as a gate: runs paired by round, several reports a side, the rows beside corrected for
// their number, the noise of each side, report text that cannot forge a line, and --run driving
// two stand-in programs in turn.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_tool/compare/comparison.hpp"
#include "comparison_rows.hpp"
#include "processes.hpp"

namespace primesearch::bench {
namespace {

using nlohmann::json;
using testing::Finished;
using testing::mentions;
using testing::rowOf;
using testing::run;

// Path of the built program, supplied as a macro by the build. Some tests call compareReports
// directly; those that need exit statuses, printed text or files start this executable as a child.
const std::string kBench = PRIMESEARCH_BENCH_EXE;

// The load each round met: it moves from round to round by far more than the change sought.
double loadOf(int round) { return 1 + (round * 7) % 5; }

// One run, with its rates derived from the wall time so that the figures agree: a wall of 2 s
// gives 1e9 divisions a second and an efficiency of 0.25. `wall` must not be zero, since it is a
// divisor.
json runOf(double wall) {
  return {{"wall_seconds", wall},
          {"divisions_per_second", 2e9 / wall},
          {"efficiency_fraction", 2e9 / wall / 4e9},
          {"interrupted", false},
          {"verdict", "passed"}};
}

// The braces are evaluated left to right, so runs.size() is read for "repetitions" before the last
// entry moves `runs` away. Keep "runs" last, or the count would be taken from a moved-from value.
json reportWith(json runs) {
  return {{"schema", 2},
          {"program", {{"name", "primesearch-bench"}, {"version", "v1"}}},
          {"host", "h"},
          {"context", {{"path", "avx2"}, {"load_average", {2.0, 2.0, 2.0}}}},
          {"settings", {{"limit", 1000000}, {"task_limit", 20}, {"repetitions", runs.size()}}},
          {"one_core", {{"divisions_per_second", 1e9}, {"source", "measured"}}},
          {"runs", std::move(runs)}};
}

// An interleaved session's two reports: `rounds` rounds, the new build `factor` times the old's
// wall time in each (a thousandth more each round, so that no two pairs tie).
std::pair<json, json> interleavedPair(int rounds, double factor) {
  json oldRuns = json::array();
  json newRuns = json::array();
  // Rounds count from 1. Both sides of a round share loadOf(round), so it cancels in their ratio:
  // in round 2 with factor 1.05 the walls are 5 and 5 * 1.052, a change of 5.2%.
  for (int round = 1; round <= rounds; ++round) {
    json oldRun = runOf(loadOf(round));
    json newRun = runOf(loadOf(round) * (factor + 0.001 * round));
    oldRun["round"] = round;
    newRun["round"] = round;
    oldRuns.push_back(oldRun);
    newRuns.push_back(newRun);
  }
  json old = reportWith(oldRuns);
  json fresh = reportWith(newRuns);
  // Both reports must carry the same session for their rounds to be paired. A test below erases
  // this block from one side only, and that alone makes the comparison unpaired.
  old["interleaved"] = {{"session", "s1"}, {"side", "old"}};
  fresh["interleaved"] = {{"session", "s1"}, {"side", "new"}};
  return {old, fresh};
}

// A 5% slowdown under a load that moves by a factor of 5 between rounds: each pair shows it, the
// two sides taken as samples do not.
TEST(CompareGateTest, PairedRoundsFindAChangeTheLoadHidesFromTwoSamples) {
  const auto [old, fresh] = interleavedPair(20, 1.05);
  // The third argument is the change sought, in percent, as the "cannot resolve a change of 2%"
  // warning further down shows.
  const Comparison paired = compareReports(old, fresh, 2, false);
  ASSERT_TRUE(paired.paired);
  const FigureRow* wall = rowOf(paired, "wall_seconds");
  ASSERT_NE(nullptr, wall);
  EXPECT_EQ(20U, wall->pairDifferences.size());
  EXPECT_EQ(Judgement::kWorse, wall->judgement);
  // Each round's change is 5% + round/10: the median round's is 6.05%, the interval holds it.
  EXPECT_NEAR(6.05, wall->changePercent.value_or(0), 1e-6);
  // The fallbacks are picked to fail the check when the optional is empty: 99 is not below 6.05
  // and -99 is not above it, so a missing interval cannot pass unnoticed.
  EXPECT_LT(wall->changeLowPercent.value_or(99), 6.05);
  EXPECT_GT(wall->changeHighPercent.value_or(-99), 6.05);
  EXPECT_GT(wall->changeLowPercent.value_or(-99), 5);
  // With 20 pairs there are 2^20 = 1048576 ways to assign signs, and two of them are as extreme as
  // all pairs pointing one way, hence 2 / 1048576.
  EXPECT_NEAR(2.0 / 1048576, wall->pValue.value_or(1), 1e-15);  // every pair one way
  EXPECT_EQ(Outcome::kRegression, paired.outcome());
  EXPECT_TRUE(paired.warnings.empty()) << ::testing::PrintToString(paired.warnings);

  json unpairedOld = old;
  // The runs keep their "round" numbers, so this also shows that round numbers alone do not pair
  // two reports. As plain samples, walls spread from about 1 to 5 s bury a 5% shift.
  unpairedOld.erase("interleaved");
  const Comparison samples = compareReports(unpairedOld, fresh, 2, false);
  EXPECT_FALSE(mentions(samples.warnings, "times as much")) << "both sides vary alike";
  EXPECT_FALSE(samples.paired);
  EXPECT_EQ(Judgement::kSame, rowOf(samples, "wall_seconds")->judgement);
  EXPECT_EQ(Outcome::kNoRegression, samples.outcome());
  EXPECT_TRUE(mentions(samples.warnings, "this machine cannot resolve a change of 2%"))
      << ::testing::PrintToString(samples.warnings);

  // So many rounds that sorting every two of them would take too much memory: tested, with no
  // interval.
  const auto [manyOld, manyNew] = interleavedPair(3000, 1.05);
  // 3000 rounds make about 4.5 million pairs of rounds. The judgement must still come out, while
  // the interval's ends stay empty, so callers have to allow for a row that has a verdict and no
  // interval.
  const Comparison many = compareReports(manyOld, manyNew, 2, false);
  ASSERT_NE(nullptr, rowOf(many, "wall_seconds"));
  EXPECT_EQ(Judgement::kWorse, rowOf(many, "wall_seconds")->judgement);
  EXPECT_FALSE(rowOf(many, "wall_seconds")->changeLowPercent);

  // With 5 pairs the smallest two-sided p is 2/32 = 0.0625, however large the change. With 6 it is
  // 2/64 = 0.031, which is why the tests below that expect a verdict use at least 6 rounds.
  const auto [fewOld, fewNew] = interleavedPair(5, 1.05);
  const Comparison few = compareReports(fewOld, fewNew, 2, false);
  EXPECT_EQ(Outcome::kCannotJudge, few.outcome());
  EXPECT_TRUE(mentions(few.cannotJudge, "too few pairs: 5 rounds complete on both sides"))
      << ::testing::PrintToString(few.cannotJudge);
}

// Several reports a side are their runs taken together, when they are of the same work.
TEST(CompareGateTest, SeveralReportsASideAreTakenTogetherWhenTheyAreOfTheSameWork) {
  // Each run is a thousandth slower than the one before it. The second report's base is offset by
  // 0.0005, which keeps the values of a side distinct once its reports are merged.
  auto runs = [](double base, int count) {
    json list = json::array();
    for (int at = 0; at < count; ++at) {
      list.push_back(runOf(base * (1 + 0.001 * at)));
    }
    return list;
  };
  // The sizes differ on purpose: 4 + 3 old runs against 2 + 5 new ones, 7 a side. Reports of one
  // side need not have the same number of repetitions to be merged.
  const std::vector<json> old{reportWith(runs(1.0, 4)), reportWith(runs(1.0005, 3))};
  const std::vector<json> fresh{reportWith(runs(1.2, 2)), reportWith(runs(1.2005, 5))};
  const Comparison together = compareReports(old, fresh, 2, false);
  // The message is built only when the assertion fails, that is when `refusal` holds a value, so
  // dereferencing it here is sound.
  ASSERT_FALSE(together.refusal) << *together.refusal;
  const FigureRow* wall = rowOf(together, "wall_seconds");
  ASSERT_NE(nullptr, wall);
  EXPECT_EQ(7U, wall->oldValues.size());
  EXPECT_EQ(7U, wall->newValues.size());
  EXPECT_EQ(Judgement::kWorse, wall->judgement);
  EXPECT_NE(nullptr, rowOf(together, "efficiency_fraction"));

  // One setting changed in one report of the new side, and what must come of it: a refusal that
  // contains the given text, or a comparison that still goes through.
  struct Case {
    const char* name;
    const char* key;
    const char* section;
    json value;
    std::string refusal;  // empty: compared, with efficiency left out
  };
  const std::vector<Case> cases{
      {"another task limit", "task_limit", "settings", 40,
       "the new reports are not of the same program, work and machine: task_limit is 20 in the "
       "first and 40 in report 2"},
      {"another limit", "limit", "settings", 2000000, "the new reports did different work"},
      {"another path", "path", "context", "portable", "path is avx2 in the first and portable"},
      {"more repetitions", "repetitions", "settings", 50, ""},
      {"another one core's rate", "divisions_per_second", "one_core", 2e9, ""},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that changes do not pile up. Only the second report is altered,
    // which the message calls "report 2" as it counts from one.
    std::vector<json> changed = fresh;
    changed[1][c.section][c.key] = c.value;
    const Comparison comparison = compareReports(old, changed, 2, false);
    if (c.refusal.empty()) {
      EXPECT_FALSE(comparison.refusal) << c.name;
      const bool efficiency = rowOf(comparison, "efficiency_fraction") != nullptr;
      // Efficiency is measured against the one core's rate, so it has no common base when two
      // reports of a side differ in that rate and its row must go. More repetitions leave it in
      // place. The std::string makes this a comparison of text and not of pointers.
      EXPECT_EQ(std::string(c.section) != "one_core", efficiency) << c.name;
    } else {
      ASSERT_TRUE(comparison.refusal) << c.name;
      EXPECT_NE(std::string::npos, comparison.refusal->find(c.refusal)) << *comparison.refusal;
    }
  }
}

// Eight latency rows, one of which moved: with 5 runs a side its p of 2/252 is 8 x 2/252 = 0.063
// once corrected, not a change; with 10 a side, 8 x 2/184756, a change.
TEST(CompareGateTest, TheRowsBesideAreJudgedOnPValuesCorrectedForTheirNumber) {
  // `holm` is the corrected p expected for the row that moved. The smallest of eight p-values is
  // multiplied by 8, and the raw one is 2 / C(2n, n) for n runs a side: C(10, 5) = 252 and C(20,
  // 10) = 184756.
  struct Case {
    int runs;
    Judgement moved;
    double holm;
  };
  for (const Case& c :
       {Case{5, Judgement::kSame, 8 * 2.0 / 252}, Case{10, Judgement::kWorse, 8 * 2.0 / 184756}}) {
    json oldRuns = json::array();
    json newRuns = json::array();
    for (int at = 0; at < c.runs; ++at) {
      json oldRun = runOf(1 + 0.01 * at);
      // The new walls fall between the old ones and differ by half a percent at most, well under
      // the 2% sought, so wall time stays out of the way of the latency rows.
      json newRun = runOf(1 + 0.01 * at + 0.005);
      for (json* oneRun : {&oldRun, &newRun}) {
        // Two figures with four values each make the eight rows. All eight start out equal on both
        // sides, so the seven left alone show no difference at all.
        for (const char* figure : {"check_seconds", "channel_wait_seconds"}) {
          (*oneRun)[figure] = {{"p50", 1e-6}, {"p90", 2e-6}, {"p99", 3e-6}, {"max", 4e-6}};
        }
      }
      // The small step keeps the runs of a side distinct, while doubling the new side puts each of
      // its values above every old one. This is the most extreme ordering, the one that gives the
      // smallest possible p.
      oldRun["check_seconds"]["p99"] = 3e-6 * (1 + 0.001 * at);
      newRun["check_seconds"]["p99"] = 6e-6 * (1 + 0.001 * at);
      oldRuns.push_back(oldRun);
      newRuns.push_back(newRun);
    }
    const Comparison comparison =
        compareReports(reportWith(oldRuns), reportWith(newRuns), 2, false);
    const FigureRow* moved = rowOf(comparison, "check_seconds.p99");
    ASSERT_NE(nullptr, moved);
    EXPECT_NEAR(c.holm, moved->holmPValue.value_or(-1), 1e-12) << c.runs;
    EXPECT_EQ(c.moved, moved->judgement) << c.runs;
    EXPECT_EQ("us", moved->unit);
    // Values stay in seconds in the row; `scale` is the factor that turns them into the unit
    // shown, so 3e-6 s reads as 3 us.
    EXPECT_DOUBLE_EQ(1e6, moved->scale);
    for (const FigureRow& row : comparison.rows) {
      // A row either decides the outcome or carries a corrected p-value, never both and never
      // neither. A new kind of row has to keep to this.
      EXPECT_EQ(row.decides, !row.holmPValue.has_value()) << row.key;
      if (row.key != "check_seconds.p99") {
        EXPECT_NE(Judgement::kWorse, row.judgement) << row.key;
      }
    }
  }
}

// Each side's load at start, other programs and warnings are shown; a load that moved between
// two sides run one after the other is warned of, and not between the rounds of pairs.
TEST(CompareGateTest, TheNoiseOfEachSideIsShownAndALoadThatMovedIsWarnedOf) {
  json oldRuns = json::array();
  json newRuns = json::array();
  for (int at = 0; at < 6; ++at) {
    oldRuns.push_back(runOf(1 + 0.001 * at));
    newRuns.push_back(runOf(1.0005 + 0.001 * at));
  }
  json old = reportWith(oldRuns);
  json fresh = reportWith(newRuns);
  old["context"]["load_average"] = {1.5, 1, 1};
  fresh["context"]["load_average"] = {31.25, 20, 10};
  // The same warning with other figures is one warning met twice.
  fresh["context"]["warnings"] = {"load average 31.25 at start: other work"};
  // One warning sits in the report's context and two in its first run, so the expected lines below
  // also show that both places are gathered for a side.
  fresh["runs"][0]["warnings"] = {"load average 40.5 at start: other work", "throttled"};
  // Two samples of 0.25 and 0.75 must be shown as the single figure 0.50.
  old["timeline"]["samples"] = {{{"other_programs_processors", 0.25}},
                                {{"other_programs_processors", 0.75}}};
  fresh["timeline"]["samples"] = {{{"other_programs_processors", 9.0}}};
  const Comparison comparison = compareReports(old, fresh, 2, false);
  std::vector<std::string> noise;
  for (const Comparison::Difference& line : comparison.noise) {
    noise.push_back(line.what + ": " + line.oldValue + " -> " + line.newValue);
  }
  for (const char* expected :
       {"load average at start: 1.50 -> 31.25", "other programs (processors): 0.50 -> 9.00",
        "throttled by the CPU quota: not measured -> not measured"}) {
    EXPECT_TRUE(mentions(noise, expected)) << expected << ::testing::PrintToString(noise);
  }
  // The two load warnings differ only in their number, 31.25 and 40.5, so they are counted as 2
  // alike and the first is quoted. The old side has none and gets no line.
  EXPECT_EQ((std::vector<std::string>{"new, 2 alike (the first shown): load average 31.25 at "
                                      "start: other work",
                                      "new: throttled"}),
            comparison.sideWarnings);
  EXPECT_TRUE(mentions(comparison.warnings,
                       "the load average at start moved from 1.50 (old) to "
                       "31.25 (new)"))
      << ::testing::PrintToString(comparison.warnings);
  EXPECT_TRUE(mentions(comparison.warnings,
                       "other programs took 0.50 processors (old) against "
                       "9.00 (new)"));
  EXPECT_FALSE(mentions(comparison.warnings, "times as much"));

  // The new side's runs spread ten times as widely as the old side's.
  json spreadOut = fresh;
  // The squared step gives walls of 1, 1.01, 1.04, 1.09, 1.16 and 1.25 s, while the old side stays
  // within 1 to 1.005 s. Replacing whole runs also drops the warnings set on the first one.
  for (std::size_t at = 0; at < spreadOut["runs"].size(); ++at) {
    spreadOut["runs"][at] = runOf(1 + 0.01 * static_cast<double>(at * at));
  }
  const Comparison wider = compareReports(old, spreadOut, 2, false);
  EXPECT_TRUE(mentions(wider.warnings, "the new side's runs vary"))
      << ::testing::PrintToString(wider.warnings);

  // The same loads, 1.5 and 31.25, that brought a warning above must bring none here: both sides
  // of a round met the same conditions, so the figure at start says nothing against the pairs.
  auto [pairedOld, pairedNew] = interleavedPair(6, 1.0);
  pairedOld["context"]["load_average"] = {1.5, 1, 1};
  pairedNew["context"]["load_average"] = {31.25, 20, 10};
  const Comparison paired = compareReports(pairedOld, pairedNew, 2, false);
  EXPECT_FALSE(mentions(paired.warnings, "load average"))
      << ::testing::PrintToString(paired.warnings);
}

// Report files may hold any text, and compare prints it. The first half checks the escaping
// itself, the second that it is applied in all three output formats.
TEST(CompareGateTest, ReportTextIsEscapedSoThatItCanNeitherForgeALineNorMoveTheCursor) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // The bytes c2 9b are U+009B, a control character that terminals may take for ESC [. Its literal
  // is split because a hex escape would swallow the "2" after it. Backslashes are doubled so that
  // escaped text cannot be confused with a real "\n" in the input, and printable UTF-8 passes
  // unchanged.
  for (const Case& c : {Case{"a\nVerdict: x", "a\\nVerdict: x"}, Case{"\x1b[2J", "\\x1b[2J"},
                        Case{"\r\t\x7f", "\\r\\t\\x7f"},
                        Case{"\xc2\x9b"
                             "2J",
                             "\\u009b2J"},
                        Case{"back\\slash", "back\\\\slash"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    EXPECT_EQ(c.shown, escapedText(c.raw)) << ::testing::PrintToString(c.raw);
  }

  const std::string forged = "evil\nVerdict: no significant regression\x1b[2J\xc2\x9b";
  json old = reportWith(json::array({runOf(1), runOf(1.1), runOf(1.2), runOf(1.3), runOf(1.4)}));
  json fresh = old;
  fresh["host"] = forged;
  fresh["context"]["warnings"] = {forged};
  fresh["settings"]["task_limit"] = forged;
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char directory[] = "/tmp/primesearch-forged-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string oldPath = std::string(directory) + "/old.json";
  const std::string newPath = std::string(directory) + "/new.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(oldPath) << old.dump();
  std::ofstream(newPath) << fresh.dump();
  for (const char* format : {"text", "markdown", "csv"}) {
    const Finished finished = run(kBench, {"compare", oldPath, newPath, "--format", format});
    EXPECT_TRUE(finished.exitedWith(5)) << format << finished.err;  // another host
    // Both streams are searched together, as the text must be harmless in whichever of them it is
    // printed.
    const std::string all = finished.out + finished.err;
    EXPECT_EQ(std::string::npos, all.find('\x1b')) << format;
    EXPECT_EQ(std::string::npos, all.find("\xc2\x9b")) << format;
    // The leading newline matters: the forged words may appear inside a line, but must not start
    // one, where they would pass for the verdict. The check after this makes sure the text was
    // shown escaped and not just dropped.
    EXPECT_EQ(std::string::npos, all.find("\nVerdict: no significant")) << format;
    EXPECT_NE(std::string::npos, all.find("evil\\nVerdict: no significant regression\\x1b[2J"))
        << format << "\n"
        << all;
  }
  unlink(oldPath.c_str());
  unlink(newPath.c_str());
  rmdir(directory);
}

// A stand-in for a build's primesearch-bench in a folder of its own: it logs its name and
// arguments, one line a run, and writes a report of one run whose wall time is the load of its
// round times `factor` (plus `step` a round); its `failAt`-th run of all ends with `failure`.
std::string standIn(const std::string& folder, const std::string& name, double factor, double step,
                    int failAt = 0, const std::string& failure = "") {
  const std::string path = folder + "/" + name;
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "echo \"" << name << " $*\" >> '" << folder << "/log'\n"
         << "calls=$(wc -l < '" << folder << "/log')\n"
         << "[ \"$calls\" -eq " << failAt << " ] && { echo 'stand-in fails' >&2; "
         << (failure.empty() ? "true" : failure) << "; }\n"
         << "json=\nwhile [ $# -gt 0 ]; do\n"
         << "  [ \"$1\" = --json ] && json=$2\n  shift\ndone\n"
         << "awk -v calls=\"$calls\" 'BEGIN {\n"
         << "  round = int((calls + 1) / 2); load = 1 + (round * 7) % 5\n"
         << "  wall = load * (" << factor << " + " << step << " * round)\n"
         << "  printf \"{\\\"schema\\\":2,\\\"program\\\":{\\\"name\\\":\\\"primesearch-bench\\\"},"
         << "\\\"started_at_utc\\\":\\\"t\\\",\\\"context\\\":{\\\"path\\\":\\\"avx2\\\","
         << "\\\"load_average\\\":[%d,1,1]},\\\"settings\\\":{\\\"limit\\\":1000},"
         << "\\\"one_core\\\":{\\\"divisions_per_second\\\":1e9,\\\"source\\\":\\\"measured\\\"},"
         << "\\\"runs\\\":[{\\\"wall_seconds\\\":%.6f,\\\"interrupted\\\":false,"
         << "\\\"verdict\\\":\\\"passed\\\"}]}\", load, wall\n"
         << "}' > \"$json\"\n";
  // The script must be complete and closed before it is run: Linux refuses to execute a file that
  // is still open for writing.
  script.close();
  chmod(path.c_str(), 0755);
  return path;
}

// A file that does not exist gives an empty list, so the checks on the number of lines catch it.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Exceptions are off: a missing or broken file gives a discarded value, which is not an object,
// instead of ending the test with a throw.
json readJson(const std::string& path) {
  std::ifstream file(path);
  return json::parse(file, nullptr, false);
}

TEST(CompareGateTest, RunRunsTheTwoProgramsInBalancedTurnsAndComparesThemAsPairs) {
  char directory[] = "/tmp/primesearch-run-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string folder = directory;
  const std::string old = standIn(folder, "old", 1.0, 0);
  const std::string fresh = standIn(folder, "new", 1.1, 0.001);
  const std::string oldJson = folder + "/a.json";
  const std::string newJson = folder + "/b.json";
  const Finished finished =
      run(kBench, {"compare", "--run", old, fresh, "--limit", "1000", "--rounds", "6", "--old-json",
                   oldJson, "--new-json", newJson});
  EXPECT_TRUE(finished.exitedWith(4)) << finished.err << finished.out;
  EXPECT_NE(std::string::npos, finished.out.find("Runs paired by round")) << finished.out;
  EXPECT_NE(std::string::npos, finished.out.find("Verdict: REGRESSION: wall time (s) +10."))
      << finished.out;
  EXPECT_NE(std::string::npos, finished.err.find("round 6 of 6: old ")) << finished.err;

  const std::vector<std::string> log = linesOf(folder + "/log");
  ASSERT_EQ(12U, log.size());
  // Two entries a round: odd rounds start with the old program and even ones with the new, so that
  // neither side always runs second.
  const std::vector<std::string> order{"old", "new", "new", "old", "old", "new",
                                       "new", "old", "old", "new", "new", "old"};
  for (std::size_t at = 0; at < log.size(); ++at) {
    // Only the very first run is left to measure the one core's rate. The 1e9 in its report is
    // handed to the eleven others, so that both sides are set against the same rate.
    const std::string rate = at == 0 ? "" : "--one-core-rate 1000000000 ";
    // Position 0 means the line starts with this text. Only the beginning of the temporary
    // report's name is fixed, so the rest of the line is left open.
    EXPECT_EQ(0U, log[at].find(order[at] + " --limit 1000 " + rate + "--repetitions 1 --json " +
                               folder + "/.primesearch-compare-run-"))
        << at << ": " << log[at];
  }
  const json oldReport = readJson(oldJson);
  const json newReport = readJson(newJson);
  ASSERT_EQ(6U, oldReport["runs"].size());
  for (std::size_t at = 0; at < 6; ++at) {
    EXPECT_EQ(at + 1, oldReport["runs"][at]["round"].get<std::size_t>());
    EXPECT_EQ(at + 1, newReport["runs"][at]["round"].get<std::size_t>());
  }
  EXPECT_EQ(oldReport["one_core"], newReport["one_core"]);
  EXPECT_EQ(oldReport["interleaved"]["session"], newReport["interleaved"]["session"]);

  // The two files compared later are paired again.
  const Finished again = run(kBench, {"compare", oldJson, newJson});
  EXPECT_TRUE(again.exitedWith(4)) << again.err;
  EXPECT_NE(std::string::npos, again.out.find("Runs paired by round"));
  // These are all the files expected here. rmdir removes only an empty directory, so its success
  // below proves that compare deleted its temporary reports.
  for (const std::string& file : {oldJson, newJson, folder + "/log", old, fresh}) {
    unlink(file.c_str());
  }
  EXPECT_EQ(0, rmdir(directory)) << "a temporary file was left in " << folder;
}

// What ends the rounds early ends compare with the status it shares with a run, and what it takes
// only with --run is refused without it.
TEST(CompareGateTest, RunStopsAtAFailedRunWithItsStatusAndRefusesWhatItCannotRun) {
  char directory[] = "/tmp/primesearch-run-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string folder = directory;
  struct Case {
    std::string failure;
    int status;
    std::string said;
  };
  // The shell sends itself the signal in the second case. A program ended by a signal is reported
  // the way shells do it, as 128 plus its number: 128 + 15 = 143.
  for (const Case& c : {Case{"exit 3", 3, "ended with status 3"},
                        Case{"kill -TERM $$", 128 + SIGTERM, "was ended by signal 15"}}) {
    unlink((folder + "/log").c_str());
    const std::string old = standIn(folder, "old", 1.0, 0);
    // In the order old, new, new, the third run of all is the new program's in round 2, which is
    // the round the message must name.
    const std::string fresh = standIn(folder, "new", 1.0, 0, 3, c.failure);
    const std::string oldJson = folder + "/a.json";
    const Finished finished =
        run(kBench, {"compare", "--run", old, fresh, "--rounds", "6", "--old-json", oldJson,
                     "--new-json", folder + "/b.json"});
    EXPECT_TRUE(finished.exitedWith(c.status)) << c.failure << finished.err;
    EXPECT_NE(std::string::npos,
              finished.err.find("round 2, the new program '" + fresh + "' " + c.said))
        << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("stand-in fails")) << finished.err;
    // The failing run is logged too, so three lines mean that nothing was started after it.
    EXPECT_EQ(3U, linesOf(folder + "/log").size());
    struct stat status {};
    EXPECT_NE(0, stat(oldJson.c_str(), &status)) << "no report is written of rounds cut short";
    unlink(old.c_str());
    unlink(fresh.c_str());
  }
  unlink((folder + "/log").c_str());
  EXPECT_EQ(0, rmdir(directory));

  // In turn: a single program, two options that --run itself passes to each program, one file for
  // both reports, --rounds without --run, and a program that does not exist. Each ends with status
  // 2 and leaves standard output empty, so a script reading it gets no partial result.
  const std::vector<std::vector<std::string>> refused{
      {"compare", "--run", kBench},
      {"compare", "--run", kBench, kBench, "--repetitions", "3"},
      {"compare", "--run", kBench, kBench, "--json", "x.json"},
      {"compare", "--run", kBench, kBench, "--old-json", "x.json", "--new-json", "x.json"},
      {"compare", "a.json", "b.json", "--rounds", "5"},
      {"compare", "--run", "/nonexistent/primesearch-bench", kBench, "--rounds", "1", "--old-json",
       "/tmp/primesearch-never-old.json", "--new-json", "/tmp/primesearch-never-new.json"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    const Finished finished = run(kBench, arguments);
    EXPECT_TRUE(finished.exitedWith(2)) << ::testing::PrintToString(arguments) << finished.err;
    EXPECT_EQ("", finished.out);
  }
}

// The real program on both sides, for two rounds: its reports are written and paired, and two
// rounds are too few to judge.
TEST(CompareGateTest, RunOfTheRealProgramWritesBothReportsAndCannotJudgeTwoRounds) {
  char directory[] = "/tmp/primesearch-run-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string oldJson = std::string(directory) + "/old.json";
  const std::string newJson = std::string(directory) + "/new.json";
  const Finished finished =
      run(kBench, {"compare", "--run", kBench, kBench, "--limit", "30000", "--quiet", "--rounds",
                   "2", "--old-json", oldJson, "--new-json", newJson});
  // Status 5 stands for "cannot judge", as with the reports from another host above, and keeps too
  // few rounds apart from both a regression and a refused command line.
  EXPECT_TRUE(finished.exitedWith(5)) << finished.err << finished.out;
  EXPECT_NE(std::string::npos,
            finished.out.find("CANNOT JUDGE: too few pairs: 2 rounds complete on both sides"))
      << finished.out;
  const json oldReport = readJson(oldJson);
  for (const std::string& path : {oldJson, newJson}) {
    const json report = readJson(path);
    // This has to come before the lookups below, since readJson returns a non-object for a file
    // that is missing or malformed.
    ASSERT_TRUE(report.is_object()) << path;
    ASSERT_EQ(2U, report["runs"].size()) << path;
    EXPECT_EQ(2, report["run_count"]);
    for (const json& oneRun : report["runs"]) {
      EXPECT_EQ("passed", oneRun["verdict"]);
      EXPECT_TRUE(oneRun["load_average_at_start"].is_number());
    }
    EXPECT_EQ(oldReport["one_core"], report["one_core"]);
  }
  unlink(oldJson.c_str());
  unlink(newJson.c_str());
  EXPECT_EQ(0, rmdir(directory));
}

// Writes to /dev/full fail as if the disk were full. Output this short may sit in a buffer until
// it is flushed, so the program has to notice a failure that late and end with 1, not with the
// status of its verdict.
TEST(CompareGateTest, AStandardOutputThatCannotBeWrittenGivesOne) {
  const std::string fixtures = PRIMESEARCH_FIXTURES;
  const Finished finished =
      run(kBench, {"compare", fixtures + "/compare_old.json", fixtures + "/compare_same.json"},
          "/dev/full");
  EXPECT_TRUE(finished.exitedWith(1)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("error writing to standard output"));
}

}  // namespace
}  // namespace primesearch::bench
