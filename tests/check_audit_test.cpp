// The soak's audit of every verdict, and what it adds to the soak's tally.

#include "measure/check_audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "prime_sieve.hpp"

namespace primesearch::measure {
namespace {

constexpr std::int64_t kEnd = 1'000;

// The table the audit checks against, built from the tests' own sieve.
std::vector<std::uint64_t> primeBits() {
  std::vector<std::uint64_t> bits(kEnd / 64 + 1, 0);
  const testing::PrimeSieve sieve(kEnd);
  for (const std::int64_t prime : sieve.primes()) {
    bits[static_cast<std::size_t>(prime / 64)] |= std::uint64_t{1} << (prime % 64);
  }
  return bits;
}

// A trial of i that ended calling it prime, or composite (with 2 as its divisor).
TrialState finishedTrial(std::int64_t i, bool prime) {
  TrialState trial(i);
  trial.firstDivisor = prime ? i : 2;
  return trial;
}

std::int64_t checksByProcessor(const AuditTally& tally) {
  std::int64_t checks = 0;
  for (const auto& [processor, counts] : tally.byProcessor) {
    checks += counts.checks;
  }
  return checks;
}

TEST(CheckAuditTest, AddsItsWrongVerdictsAndChecksToWhatTheSoakHadFound) {
  const std::vector<std::uint64_t> bits = primeBits();
  std::atomic<bool> stop{false};
  CheckAudit audit(bits, false, stop, 2, "scalar", 1e9);
  audit.checkFinished(finishedTrial(7, true), 0, CheckNotes{});     // right
  audit.checkFinished(finishedTrial(9, true), 1, CheckNotes{});     // 9 = 3 x 3, called prime
  audit.checkFinished(finishedTrial(997, false), 1, CheckNotes{});  // a prime called composite
  AuditTally tally;
  tally.checks = 10;
  tally.wrongVerdicts = 1;
  tally.errors = {{.candidate = 91, .expected = false, .given = true, .path = "scalar"}};

  audit.addTo(tally, 3);

  EXPECT_EQ(13, tally.checks);
  EXPECT_EQ(3, tally.wrongVerdicts);
  ASSERT_EQ(3U, tally.errors.size());
  EXPECT_EQ(91, tally.errors[0].candidate);
  EXPECT_EQ(9, tally.errors[1].candidate);
  EXPECT_FALSE(tally.errors[1].expected);
  EXPECT_TRUE(tally.errors[1].given);
  EXPECT_EQ(997, tally.errors[2].candidate);
  EXPECT_TRUE(tally.errors[2].expected);
  EXPECT_FALSE(tally.errors[2].given);
  // Told of no slice, each check was settled whole where it finished: its wrong verdict is placed
  // there, and its divisions (as the trial counts them, by its verdict) counted there.
  for (const WrongVerdict& error : {tally.errors[1], tally.errors[2]}) {
    EXPECT_EQ("scalar", error.path);
    EXPECT_EQ(1, error.thread);
    EXPECT_TRUE(error.placed);
  }
  EXPECT_EQ(0, tally.wrongVerdictsUnplaced);
  EXPECT_EQ(3, checksByProcessor(tally));
  std::int64_t wrong = 0;
  std::int64_t divisions = 0;
  for (const auto& [processor, counts] : tally.byProcessor) {
    wrong += counts.wrongVerdicts;
    divisions += counts.divisions;
  }
  EXPECT_EQ(2, wrong);
  EXPECT_EQ(divisionsMade(7, 7) + divisionsMade(9, 9) + divisionsMade(997, 2), divisions);
  EXPECT_FALSE(stop.load());
}

// 9 = 3 x 3 called prime: the divisor missed is 3, passed at position 1 (divisors from 2). The
// run that passed it is charged, unless it is the last of notes that overflowed, whose slices
// ran on threads it does not name. Processors 0 and 1, which every machine has.
TEST(CheckAuditTest, AWrongVerdictIsPlacedOnlyWhereTheNotesTell) {
  const std::vector<std::uint64_t> bits = primeBits();
  struct Case {
    const char* what;
    std::vector<SliceRun> runs;
    bool mixed;
    bool placed;
    std::int64_t thread;
    int processor;
  };
  const std::vector<Case> cases = {
      {"in the first run", {{0, 3, 2, 1}, {3, 7, 1, 0}}, false, true, 2, 1},
      {"in the second run", {{0, 1, 2, 1}, {1, 7, 3, 0}}, false, true, 3, 0},
      {"in a run that took in slices past the notes",
       {{0, 1, 2, 1}, {1, 7, 3, 0}},
       true,
       false,
       1,
       -1},
      {"in no run", {{2, 7, 2, 1}}, false, false, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    CheckAudit audit(bits, false, stop, 4, "scalar", 1e9);
    CheckNotes notes;
    for (const SliceRun& run : c.runs) {
      notes.sliceRuns[notes.sliceRunCount++] = run;
    }
    notes.sliceRunsMixed = c.mixed;
    audit.checkFinished(finishedTrial(9, true), 1, notes);
    const std::vector<WrongVerdict> errors = audit.errors();
    ASSERT_EQ(1U, errors.size());
    EXPECT_EQ(c.placed, errors[0].placed);
    EXPECT_EQ(c.thread, errors[0].thread);
    if (c.placed) {
      EXPECT_EQ(c.processor, errors[0].processor);
      EXPECT_EQ(1, audit.byProcessor().at(c.processor).wrongVerdicts);
    }
  }
}

TEST(CheckAuditTest, KeepsNoMoreErrorsThanItsLimitButCountsEveryOne) {
  const std::vector<std::uint64_t> bits = primeBits();
  std::atomic<bool> stop{false};
  CheckAudit audit(bits, true, stop, 1, "portable", 1e9);
  audit.checkFinished(finishedTrial(4, true), 0, CheckNotes{});
  audit.checkFinished(finishedTrial(6, true), 0, CheckNotes{});
  AuditTally tally;
  tally.errors.resize(AuditTally::kErrorsKept - 1);
  tally.wrongVerdicts = static_cast<std::int64_t>(tally.errors.size());

  audit.addTo(tally, 2);

  EXPECT_EQ(AuditTally::kErrorsKept, tally.errors.size());
  EXPECT_EQ(4, tally.errors.back().candidate);
  EXPECT_EQ(static_cast<std::int64_t>(AuditTally::kErrorsKept) + 1, tally.wrongVerdicts);
  // With stopOnError, the first wrong verdict stops the search.
  EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace primesearch::measure
