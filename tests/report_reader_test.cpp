// Reading a report back: what is refused, always with the file's name and what is wrong, and the
// program's status for each when compare or --baseline is given it.

#include "report/report_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "processes.hpp"

namespace primesearch::measure {
namespace {

using testing::Finished;
using testing::run;

const std::string kBench = PRIMESEARCH_BENCH_EXE;
const std::string kFixtures = PRIMESEARCH_FIXTURES;

// A report as the programs write it, its schema and one setting given as JSON text.
std::string reportText(const std::string& schema, const std::string& pin) {
  return R"({"schema": )" + schema + R"(, "program": {"name": "primesearch-bench"}, )" +
         R"("settings": {"limit": 30000, "pin": )" + pin + R"(}, "runs": []})";
}

// A file of the test's own: the tests run side by side.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/primesearch-report-XXXXXX";
    close(mkstemp(name));
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }

  const std::string& write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_;
  }

 private:
  std::string path_;
};

TEST_F(ReportFile, WhatIsNoReportIsRefusedWithTheFilesNameAndWhatIsWrong) {
  struct Case {
    const char* what;
    std::string text;
    std::string said;
  };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<Case> cases{
      {"a number past a double", reportText("2", "1e400"), "number overflow parsing '1e400'"},
      {"a negative one", reportText("2", "-1e999"), "number overflow parsing '-1e999'"},
      {"a 400-digit integer", reportText("2", std::string(400, '9')), "number overflow parsing"},
      {"deep nesting", reportText("2", deep), "nests deeper than 64 levels"},
      {"a schema that wraps to this one as an int", reportText("4294967298", "\"none\""),
       "another layout than this build reads (schema 2 to 3)"},
      {"a schema past 64 bits", reportText("18446744073709551618", "\"none\""),
       "another layout than this build reads (schema 2 to 3)"},
      {"a schema before the oldest read", reportText("1", "\"none\""), "(schema 2 to 3)"},
      {"a schema after this build's", reportText("4", "\"none\""), "(schema 2 to 3)"},
      {"a schema of another kind", reportText("2.0", "\"none\""), "another layout"},
      {"broken JSON", reportText("2", "[1,"), "is not JSON"},
      {"no report", R"({"schema": 2})", "is not a report of primesearch-bench"},
  };
  for (const Case& c : cases) {
    const std::string& path = write(c.text);
    const ReadReport read = readReport(path);
    EXPECT_FALSE(read.report.has_value()) << c.what;
    EXPECT_NE(std::string::npos, read.error.find("'" + path + "'")) << c.what << ": " << read.error;
    EXPECT_NE(std::string::npos, read.error.find(c.said)) << c.what << ": " << read.error;
  }
}

// Reports of the layout before this build's are read too: from schema 2 to 3 no key that compare,
// --baseline or --one-core-rate reads changed.
TEST_F(ReportFile, ReportsOfThisLayoutAndThePreviousOneAreRead) {
  for (const char* schema : {"2", "3"}) {
    const ReadReport read = readReport(write(reportText(schema, "\"none\"")));
    ASSERT_TRUE(read.report.has_value()) << schema << ": " << read.error;
    EXPECT_EQ(30000, (*read.report)["settings"]["limit"]) << schema;
  }
}

TEST_F(ReportFile, NestingAsDeepAsTheBoundIsRead) {
  // The document's own object is the first level and "settings" the second, so "pin" may hold 62
  // more; scalars inside the deepest add no level.
  const std::string text = reportText("2", std::string(kDeepestReportNesting - 2, '[') + "1" +
                                               std::string(kDeepestReportNesting - 2, ']'));
  const ReadReport read = readReport(write(text));
  EXPECT_TRUE(read.report.has_value()) << read.error;
  const ReadReport deeper =
      readReport(write(reportText("2", std::string(kDeepestReportNesting - 1, '[') +
                                           std::string(kDeepestReportNesting - 1, ']'))));
  EXPECT_FALSE(deeper.report.has_value());
}

TEST(ReportReaderTest, WhatIsNoFileIsRefusedOrBoundedAndAPipeIsReadOnce) {
  const ReadReport folder = readReport("/tmp");
  EXPECT_EQ("cannot read '/tmp': Is a directory", folder.error);
  // /dev/zero never ends: it is refused after the most a report may hold.
  const ReadReport endless = readReport("/dev/zero");
  EXPECT_EQ("'/dev/zero' is larger than 256 MiB, more than any report", endless.error);

  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  const std::string text = reportText("2", "\"none\"");
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(ends[1], text.data(), text.size()));
  close(ends[1]);
  const ReadReport piped = readReport("/dev/fd/" + std::to_string(ends[0]));
  close(ends[0]);
  ASSERT_TRUE(piped.report.has_value()) << piped.error;
  EXPECT_EQ("none", (*piped.report)["settings"]["pin"]);
}

// The program: each refusal is status 2 with the message, before any search (--baseline).
TEST_F(ReportFile, CompareAndABaselineRefuseWhatIsNoReportWithStatusTwo) {
  const std::string old = kFixtures + "/compare_old.json";
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  const std::string& deep =
      write(reportText("2", std::string(100'000, '[') + std::string(100'000, ']')));
  const std::vector<Case> cases{
      {{"compare", old, "/tmp"}, "cannot read '/tmp': Is a directory"},
      {{"compare", old, "/dev/zero"}, "'/dev/zero' is larger than 256 MiB"},
      {{"compare", old, deep}, "nests deeper than 64 levels"},
      {{"--limit", "30000", "--quiet", "--baseline", deep}, "nests deeper than 64 levels"},
      {{"--limit", "30000", "--quiet", "--one-core-rate", deep}, "nests deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    const Finished finished = run(kBench, c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_TRUE(finished.exitedWith(2)) << where << "\n" << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(c.said)) << where << "\n" << finished.err;
    EXPECT_EQ("", finished.out) << where;
  }
}

// A report too large for the memory the program may use is refused, never an abort: whether the
// reading or the comparison runs out, as the limit falls.
TEST_F(ReportFile, AReportTooLargeForTheMemoryIsRefusedWithStatusTwo) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit of address space";
  }
  std::string runs;
  for (int run = 0; run < 100'000; ++run) {
    runs += std::string(run == 0 ? "" : ",") +
            R"({"wall_seconds": 1.5, "divisions_per_second": 2e9, "check_seconds": )" +
            R"({"p50": 1e-6, "p90": 2e-6, "p99": 3e-6, "max": 4e-6}, "interrupted": false})";
  }
  const std::string& huge =
      write(R"({"schema": 2, "program": {"name": "primesearch-bench"}, "runs": [)" + runs + "]}");
  for (const char* kilobytes : {"60000", "150000", "250000"}) {
    const Finished finished =
        run("/bin/sh", {"-c", std::string("ulimit -v ") + kilobytes + "; exec \"$0\" \"$@\"",
                        kBench, "compare", huge, huge});
    EXPECT_TRUE(finished.exitedWith(2)) << kilobytes << " KB\n" << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("too large")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("'" + huge + "'")) << finished.err;
  }
}

}  // namespace
}  // namespace primesearch::measure
