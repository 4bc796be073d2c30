// The human report of a sweep and of plain runs, written from records made up for the purpose.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_tool/reports/report.hpp"

namespace primesearch {
namespace {

using bench::BenchReport;
using bench::RunFigures;
using bench::SweepPoint;
using bench::ThreadFigures;

std::string textWrittenBy(const std::function<void(std::FILE*)>& write) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* to = open_memstream(&text, &size);
  write(to);
  std::fclose(to);
  std::string written(text, size);
  std::free(text);
  return written;
}

std::string humanReport(const BenchReport& report) {
  return textWrittenBy([&](std::FILE* to) { bench::writeHumanReport(to, report); });
}

// The whitespace-separated words of the first line that starts with `start`.
std::vector<std::string> wordsOfLine(const std::string& text, const std::string& start) {
  const std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) {
    return {};
  }
  std::istringstream line(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
  std::vector<std::string> words;
  for (std::string word; line >> word;) {
    words.push_back(word);
  }
  return words;
}

// A run of `threads` threads: the driver made `driverChecks` checks, worker n made 10 n.
RunFigures runOf(std::size_t threads, double wallSeconds, std::int64_t driverChecks) {
  RunFigures run;
  run.wallSeconds = wallSeconds;
  run.threads.push_back({.checks = driverChecks, .divisions = 5, .busySeconds = 0.5});
  for (std::size_t worker = 1; worker < threads; ++worker) {
    run.threads.push_back(
        {.checks = static_cast<std::int64_t>(10 * worker), .divisions = 7, .busySeconds = 0.25});
  }
  return run;
}

BenchReport reportOf(std::vector<RunFigures> runs) {
  BenchReport report;
  report.context.processorsUsable = 2;
  report.limit = 1000;
  report.taskLimit = 20;
  for (RunFigures& run : runs) {
    report.addRun(std::move(run));
  }
  report.workers = report.runs.front().threads.size() - 1;
  return report;
}

TEST(HumanReportTest, ASweepGivesEachCountOfThreadsItsOwnRowAndLabelsItsRuns) {
  BenchReport report =
      reportOf({runOf(1, 0.5, 100), runOf(1, 0.7, 100), runOf(3, 0.2, 100), runOf(3, 0.4, 100)});
  report.sweep = {
      SweepPoint{.threads = 1,
                 .wallSeconds = {.median = 0.6, .min = 0.5, .max = 0.7, .mean = 0.6, .stddev = 0.1},
                 .divisionsPerSecond = 1e9,
                 .speedup = 1,
                 .efficiency = 1},
      SweepPoint{.threads = 3,
                 .wallSeconds = {.median = 0.3, .min = 0.2, .max = 0.4, .mean = 0.3, .stddev = 0.1},
                 .divisionsPerSecond = 2e9,
                 .speedup = 2,
                 .efficiency = 0.667},
  };
  const std::string text = humanReport(report);

  EXPECT_NE(std::string::npos, text.find("    threads dividing:             1, 3 (a sweep"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("beside the driver")) << text;
  EXPECT_NE(std::string::npos, text.find("\n      1: 1 thread, wall 0.500 s")) << text;
  EXPECT_NE(std::string::npos, text.find("\n      4: 3 threads, wall 0.400 s")) << text;
  // No summary that pools every count of threads.
  EXPECT_EQ(std::string::npos, text.find("Summary of")) << text;

  const std::vector<std::vector<std::string>> rows = {
      {"1", "2", "0.600", "0.500", "0.700", "0.100", "1e+09", "1.00", "100.0%"},
      {"3", "2", "0.300", "0.200", "0.400", "0.100", "2e+09", "2.00", "66.7%"},
  };
  for (const std::vector<std::string>& row : rows) {
    EXPECT_EQ(row, wordsOfLine(text, "    " + row[0] + " ")) << text;
  }
  EXPECT_NE(std::string::npos,
            text.find("WARNING: 3 threads are past the 2 processors usable: they share them"))
      << text;

  // The run shown in detail is the first with the most threads, and says so.
  EXPECT_NE(std::string::npos, text.find("\nRun 3, the first with 3 threads:\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\nThreads (run 3: the driver and 2 workers):\n")) << text;
  EXPECT_EQ(std::string::npos, text.find(" 1 threads")) << text;
  const std::vector<std::string> checks = wordsOfLine(text, "    checks finished:");
  ASSERT_EQ(7U, checks.size()) << text;
  EXPECT_EQ("100", checks[2]);  // the driver's
  EXPECT_EQ("15", checks[3]);   // the workers' mean, of 10 and 20
  EXPECT_EQ("10", checks[5]);
  EXPECT_EQ("20", checks[6]);
}

TEST(HumanReportTest, PlainRunsKeepTheirSummaryAndShowTheDriverApart) {
  struct Case {
    std::size_t threads;
    const char* workersLine;
    const char* threadsHeading;
    std::size_t checksWords;  // the label's two, the driver's, and the workers' four
  };
  const std::vector<Case> cases = {
      {3, "    workers:                      2 beside the driver, which runs checks too\n",
       "\nThreads (first run: the driver and 2 workers):\n", 7},
      {1, "    workers:                      0 beside the driver, which runs checks too\n",
       "\nThreads (first run: the driver and 0 workers):\n", 3},
  };
  for (const Case& each : cases) {
    const std::string text =
        humanReport(reportOf({runOf(each.threads, 0.5, 40), runOf(each.threads, 0.6, 40)}));
    EXPECT_NE(std::string::npos, text.find(each.workersLine)) << text;
    EXPECT_NE(std::string::npos, text.find("\n      1: wall 0.500 s")) << text;
    EXPECT_NE(std::string::npos, text.find("\nSummary of 2 runs:")) << text;
    EXPECT_NE(std::string::npos, text.find(each.threadsHeading)) << text;
    EXPECT_NE(std::string::npos,
              text.find("    task limit:                   20 checks outstanding at most\n"))
        << text;
    const std::vector<std::string> checks = wordsOfLine(text, "    checks finished:");
    ASSERT_EQ(each.checksWords, checks.size()) << text;
    EXPECT_EQ("40", checks[2]);
    // The sieve's check is a figure of the run, not of a thread.
    const std::size_t sieve = text.find("    checked by the sieve in:");
    ASSERT_NE(std::string::npos, sieve) << text;
    EXPECT_LT(sieve, text.find("\nLatency (first run, us):"));
  }
}

// A thread's efficiency splits into the share of the wall it was busy and its rate while busy, so
// that a worker left waiting and a processor dividing slowly tell apart; a thread never busy shows
// 0, not nan.
TEST(HumanReportTest, EachThreadsEfficiencySplitsIntoItsBusyShareAndItsRateWhileBusy) {
  RunFigures run;
  run.wallSeconds = 2;
  run.threads = {
      {.checks = 9, .divisions = 1, .busySeconds = 1, .efficiency = 0.2},    // driver: 50%, 40%
      {.checks = 3, .divisions = 1, .busySeconds = 2, .efficiency = 0.8},    // 100%, 80%
      {.checks = 3, .divisions = 1, .busySeconds = 1.5, .efficiency = 0.6},  // 75%, 80%
      {.checks = 0, .divisions = 0, .busySeconds = 0, .efficiency = 0},      // idle
  };
  const std::string text = humanReport(reportOf({run}));
  // label words, the driver's, then the workers' mean, stddev, min and max
  EXPECT_EQ((std::vector<std::string>{"busy", "(%", "of", "the", "wall):", "50.0", "58.3", "52.0",
                                      "0.0", "100.0"}),
            wordsOfLine(text, "    busy (% of the wall):"))
      << text;
  EXPECT_EQ((std::vector<std::string>{"while", "busy", "(%", "of", "a", "core):", "40.0", "53.3",
                                      "46.2", "0.0", "80.0"}),
            wordsOfLine(text, "    while busy (% of a core):"))
      << text;
}

// The head goes out as the search starts and the rest at the end: the machine's warnings found in
// between (a figure past one core's rate, say) come once, at the rest's top, and those of the head
// are not repeated.
TEST(HumanReportTest, WarningsFoundAfterTheHeadOpenTheRestOnce) {
  BenchReport report = reportOf({runOf(2, 0.5, 40)});
  report.context.warnings = {"the load shows other work"};
  const std::string head =
      textWrittenBy([&](std::FILE* to) { bench::writeHumanReportHead(to, report); });
  report.context.warnings.emplace_back("a thread rated above 100% of one core");
  const std::string rest =
      textWrittenBy([&](std::FILE* to) { bench::writeHumanReportRest(to, report, 1); });

  EXPECT_NE(std::string::npos, head.find("\nMachine:\n")) << head;
  EXPECT_NE(std::string::npos, head.find("\nSearch:\n    limit:                        1000\n"))
      << head;
  EXPECT_NE(std::string::npos, head.find("WARNING:                      the load shows")) << head;
  EXPECT_EQ(std::string::npos, head.find("Runs:")) << head;
  EXPECT_EQ(0U, rest.find("\nAfter the runs:\n    WARNING:                      a thread rated "
                          "above 100% of one core\n\nRuns:\n"))
      << rest;
  EXPECT_EQ(std::string::npos, rest.find("the load shows")) << rest;
  EXPECT_EQ(std::string::npos, rest.find("Machine:")) << rest;
  EXPECT_NE(std::string::npos, rest.find("...... ")) << rest;
}

// The soak of a driver that mostly hands out work: it finished most checks, but its processor did
// a sliver of the divisions; the table's share says so and names it.
TEST(HumanReportTest, ASoaksTableGivesEachProcessorsWorkAndNamesTheBarelyExercised) {
  BenchReport report = reportOf({runOf(3, 0.5, 40)});
  bench::SoakFigures soak;
  soak.verifiedEachCheck = true;
  soak.passes = 1;
  soak.checks = 26'382'504;
  soak.wrongVerdicts = 1;
  soak.wrongVerdictsUnplaced = 1;
  soak.byProcessor = {
      {0,
       {.checks = 26'122'504,
        .wrongVerdicts = 0,
        .divisions = 6'000'000'000,
        .busySeconds = 11.25}},
      {1,
       {.checks = 130'000, .wrongVerdicts = 0, .divisions = 800'000'000'000, .busySeconds = 360}},
      {2,
       {.checks = 130'000,
        .wrongVerdicts = 0,
        .divisions = 1'194'000'000'000,
        .busySeconds = 359.5}},
  };
  soak.errors = {{.candidate = 9'991,
                  .expected = false,
                  .given = true,
                  .path = "avx2",
                  .thread = 2,
                  .processor = 1,
                  .placed = false}};
  report.soak = soak;
  const std::string text = humanReport(report);

  const std::vector<std::vector<std::string>> rows = {
      {"0", "26122504", "0", "6e+09", "11.250", "0.3%", "(barely", "exercised)"},
      {"1", "130000", "0", "8e+11", "360.000", "40.0%"},
      {"2", "130000", "0", "1.194e+12", "359.500", "59.7%"},
  };
  for (const std::vector<std::string>& row : rows) {
    EXPECT_EQ(row, wordsOfLine(text, "    " + row[0] + " ")) << text;
  }
  EXPECT_NE(std::string::npos,
            text.find("    barely exercised:             0 (under 25% of an even "
                      "share of the work)"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("wrong verdict: 9991 is composite, the check said prime (path avx2, could "
                      "not tell where: finished by thread 2 on processor 1)"))
      << text;
  EXPECT_NE(std::string::npos, text.find("    could not tell where:         1 wrong verdict "))
      << text;
}

// Without --verify each a soak checked each pass's list, the last one's as far as it came: its
// verdict line says so, and never that it verified checks.
TEST(HumanReportTest, ASoakThatVerifiedNoVerdictSaysWhatItChecked) {
  RunFigures cutShort = runOf(2, 0.2, 40);
  cutShort.interrupted = true;
  cutShort.endedBySoakTime = true;
  cutShort.reached = 654'321;
  struct Case {
    std::vector<RunFigures> runs;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{runOf(2, 0.5, 40)},
       "Soak: 1 pass, its list checked by the sieve, no verdict checked one by one ...... "},
      {{cutShort},
       "Soak: 1 pass, its list checked by the sieve up to 654321, no verdict checked one "
       "by one ...... "},
      {{runOf(2, 0.5, 40), cutShort},
       "Soak: 2 passes, each pass's list checked by the sieve (the last up to 654321), no verdict "
       "checked one by one ...... "},
  };
  for (const Case& c : cases) {
    BenchReport report = reportOf(c.runs);
    bench::SoakFigures soak;
    soak.passes = static_cast<std::int64_t>(c.runs.size());
    soak.durationSeconds = 10;
    report.soak = soak;
    const std::string text = humanReport(report);
    EXPECT_NE(std::string::npos, text.find(c.line)) << text;
    EXPECT_EQ(std::string::npos, text.find("checks verified")) << text;
  }
}

// The first points of the chart's line drawn in `colour`, or "" when there is none.
std::string lineInColour(const std::string& chart, const std::string& colour) {
  const std::size_t stroke = chart.find("stroke=\"" + colour + "\"");
  if (stroke == std::string::npos) {
    return "";
  }
  const std::size_t line = chart.rfind("<polyline points=\"", stroke);
  if (line == std::string::npos) {
    return "";
  }
  return chart.substr(line + 18, 12);
}

// A timeline of four one-second samples, in two passes: the chart draws every sample's interval,
// the boundary between the passes (not the end), the search's and the other programs' lines, and
// the frequency only where it was measured.
TEST(HumanReportTest, TheTimelineChartDrawsPassesOtherProgramsAndOnlyAMeasuredFrequency) {
  constexpr const char* kFrequency = "#c0392b";
  constexpr const char* kOtherPrograms = "#e67e22";
  for (const bool nominal : {false, true}) {
    SCOPED_TRACE(nominal ? "nominal" : "measured");
    BenchReport report = reportOf({runOf(2, 4, 40)});
    measure::Timeline timeline;
    timeline.everySeconds = 1;
    timeline.processors = {0, 1};
    timeline.frequencyNominal = nominal;
    for (int index = 0; index < 4; ++index) {
      measure::TimelineSample sample;
      sample.endSeconds = index + 1.0;
      sample.seconds = 1;
      sample.divisionsPerSecond = 1e9 * (index + 1);
      sample.meanFrequencyMHz = 2596;
      sample.ownProcessors = 1.5;
      sample.otherProcessors = 0.5;
      timeline.samples.push_back(sample);
    }
    timeline.passEnds = {2.5, 4.0};
    report.timeline = timeline;
    const std::string chart = bench::timelineChart(report);

    EXPECT_NE(std::string::npos, chart.find("pass 1 ends")) << chart;
    EXPECT_EQ(std::string::npos, chart.find("pass 2 ends")) << chart;
    EXPECT_NE("", lineInColour(chart, kOtherPrograms)) << chart;
    EXPECT_NE(std::string::npos, chart.find("other programs on the usable processors"));
    // The plot's left edge is at 90: the frequency's line starts where the first interval does.
    EXPECT_EQ(nominal ? "" : "90.0,", lineInColour(chart, kFrequency).substr(0, nominal ? 0 : 5))
        << chart;
    EXPECT_EQ(nominal, chart.find("nominal clock, not drawn") != std::string::npos) << chart;

    // The text report has a row for each sample, a figure the machine did not give as "-".
    const std::string text = humanReport(report);
    const std::vector<std::string> row = {"2.0", "1.00", "2e+09", "1.50", "0.50",
                                          "-",   "2596", "-",     "-"};
    EXPECT_EQ(row, wordsOfLine(text, "          2.0 ")) << text;
    EXPECT_EQ(nominal, text.find("nominal: read from /proc/cpuinfo") != std::string::npos) << text;
  }
}

// A soak too short for two samples still gets its chart, which says why nothing is drawn.
TEST(HumanReportTest, ATimelineOfTooFewSamplesGivesAChartThatSaysSo) {
  BenchReport report = reportOf({runOf(2, 4, 40)});
  measure::Timeline timeline;
  timeline.everySeconds = 10;
  measure::TimelineSample sample;
  sample.endSeconds = 5;
  sample.seconds = 5;
  sample.divisionsPerSecond = 1e9;
  timeline.samples.push_back(sample);
  report.timeline = timeline;
  const std::string chart = bench::timelineChart(report);
  EXPECT_NE(std::string::npos,
            chart.find("No timeline to draw: 1 sample in 5.0 s, one every 10 s; two are needed."))
      << chart;
  EXPECT_TRUE(chart.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace primesearch
