// The live status line of a search: what it shows at each width, and what a person at a terminal
// sees when the bench's output goes to the same terminal.

#include "measure/status_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "search_output.hpp"
#include "terminal_screen.hpp"

namespace primesearch {
namespace {

using measure::fitStatusLine;
using measure::statusFields;

TEST(StatusLineTest, ANarrowLineDropsWholeFieldsLeastUsefulFirst) {
  const std::vector<measure::StatusField> fields = statusFields({.share = 0.421,
                                                                 .reached = 21'050'123,
                                                                 .limit = 50'000'000,
                                                                 .primes = 1'234'567,
                                                                 .divisionsPerSecond = 1.89e10,
                                                                 .elapsedSeconds = 75,
                                                                 .leftSeconds = 103});
  const std::string full =
      " 42.1%  candidate 21050123 of 50000000  primes 1234567  1.89e+10 divisions/s  1m15s "
      "elapsed  ETA 1m43s";
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, full},
      {200, full},
      {full.size(), full},
      {full.size() - 1,
       " 42.1%  candidate 21050123 of 50000000  primes 1234567  1.89e+10 divisions/s  ETA 1m43s"},
      {86, " 42.1%  candidate 21050123 of 50000000  1.89e+10 divisions/s  ETA 1m43s"},
      {60, " 42.1%  candidate 21050123 of 50000000  ETA 1m43s"},
      {48, " 42.1%  ETA 1m43s"},
      {17, " 42.1%  ETA 1m43s"},
      {16, " 42.1%"},
      {6, " 42.1%"},
      {5, ""},
  };
  for (const auto& [width, line] : cases) {
    EXPECT_EQ(line, fitStatusLine(fields, width)) << width;
  }
}

TEST(StatusLineTest, AnEstimateNotYetKnownIsShownAsSuch) {
  EXPECT_EQ("  0.0%  ETA ?", fitStatusLine(statusFields({.share = 0,
                                                         .reached = 2,
                                                         .limit = 1000,
                                                         .primes = 0,
                                                         .divisionsPerSecond = 0,
                                                         .elapsedSeconds = 0,
                                                         .leftSeconds = -1}),
                                           13));
}

TEST(StatusLineTest, TheEstimateOfASearchsDivisionsIsWithinAPercentOfTheSieves) {
  const testing::PrimeSieve sieve(2'000'000);
  for (const std::int64_t limit : {5'000, 100'000, 1'000'000, 2'000'000}) {
    const auto exact = static_cast<double>(sieve.divisionsBelow(limit));
    EXPECT_NEAR(1.0, measure::estimatedDivisions(limit) / exact, 0.01) << limit;
  }
  EXPECT_EQ(0, measure::estimatedDivisions(3));
}

// A search that goes on from where an earlier one stopped starts with that work done, and its
// time left is not known until it has made divisions of its own.
TEST(StatusLineTest, AResumedSearchStartsWithTheEarlierWorkDone) {
  constexpr std::int64_t kLimit = 1'000'000;
  const double total = measure::estimatedDivisions(kLimit);
  measure::DivisionsProgress progress(kLimit, 0, total / 2);
  const measure::StatusFigures atStart = progress.read(0, 600'000, 50'000);
  EXPECT_DOUBLE_EQ(0.5, atStart.share);
  EXPECT_EQ(-1, atStart.leftSeconds);
  EXPECT_EQ(600'000, atStart.reached);
  EXPECT_EQ(kLimit, atStart.limit);
  EXPECT_EQ(50'000, atStart.primes);
  const measure::StatusFigures later = progress.read(static_cast<std::int64_t>(total / 4), 0, 0);
  EXPECT_NEAR(0.75, later.share, 1e-9);
  // A quarter of the work took the time elapsed; the quarter left takes as long again.
  EXPECT_NEAR(later.elapsedSeconds, later.leftSeconds, 1e-9 + later.elapsedSeconds * 1e-6);
  EXPECT_EQ(1.0, progress.read(static_cast<std::int64_t>(total), 0, 0).share);
}

TEST(StatusLineTest, OnATerminalTheOutputNeverSharesALineWithTheStatusLine) {
  if (!testing::scriptInstalled()) {
    GTEST_SKIP() << "script(1) is not installed";
  }
  constexpr std::int64_t kLimit = 500'000;
  // Standard output and standard error both on one terminal 60 columns wide.
  int status = -1;
  const std::string transcript = testing::runOnATerminal(
      std::string(PRIMESEARCH_BENCH_EXE) + " --limit 500000 --workers 1", 60, status);
  ASSERT_EQ(0, status) << transcript.substr(0, 2000);

  const std::size_t list = transcript.find("[2 3 5 7 ");
  ASSERT_NE(std::string::npos, list);
  if (transcript.rfind(" candidate ", list) == std::string::npos) {
    GTEST_SKIP() << "the search ended before the status line was first drawn";
  }
  // Each drawing of the status line fits in the 59 columns that do not wrap.
  for (std::size_t at = transcript.find('\r'); at != std::string::npos && at < list;
       at = transcript.find('\r', at + 1)) {
    const std::size_t end = transcript.find("\x1b[K", at);
    if (end != std::string::npos && transcript.find_first_of("\r\n", at + 1) >= end) {
      EXPECT_LE(end - at - 1, 59U) << transcript.substr(at + 1, end - at - 1);
    }
  }

  // What is left on the screen: the search's lines whole, and no status line anywhere.
  const std::string output = testing::searchOutputOnScreen(transcript);
  testing::SearchOutput search;
  ASSERT_TRUE(testing::parseSearchOutput(output, search)) << output.substr(0, 400);
  EXPECT_EQ(4U, search.progress.size());
  testing::expectSearchOutput(search, kLimit, 10'000, testing::PrimeSieve(kLimit));
}

}  // namespace
}  // namespace primesearch
