#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/channel.hpp"
#include "concurrency/task_pool.hpp"
#include "prime_sieve.hpp"
#include "search/check_prime.hpp"
#include "search/output.hpp"
#include "search/trial_division.hpp"
#include "search_output.hpp"

namespace primesearch {
namespace {

using namespace std::chrono_literals;
using testing::PrimeSieve;
using testing::SearchOutput;

const PrimeSieve& sieve() {
  static const PrimeSieve instance(100'000);
  return instance;
}

// Captures what a search writes, through a real file descriptor.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()), writer_(fileno(file_)) {}
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() { std::fclose(file_); }

  OutputWriter& writer() { return writer_; }

  std::string text() {
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
      text.append(buffer, read);
    }
    return text;
  }

 private:
  std::FILE* file_;
  OutputWriter writer_;
};

SearchSettings settings(std::int64_t limit, std::int64_t taskLimit, std::int64_t interval) {
  return {
      .limit = limit, .taskLimit = taskLimit, .progressInterval = interval, .reservedEntries = 16};
}

TEST(SearchTest, ListsEveryPrimeBelowTheLimitOnceWithProgressLines) {
  struct Case {
    std::int64_t limit;
    std::int64_t taskLimit;
    std::int64_t interval;
    std::size_t workers;
  };
  const Case cases[] = {
      {3, 20, 1, 4},          // a single candidate
      {30'000, 20, 1000, 0},  // the driver alone runs every check
      {100, 1, 5, 1},         // one check at a time
      {100, 20, 25, 2},       // exactly 25 primes: the last progress line may fall after the loop
      {30'000, 20, 1000, 4},  // fewer workers than checks allowed
      {30'000, 3, 100, 8},    // more workers than checks
      {100'000, 20, 10'000, 4},
  };
  const TrialDivision trial(bestCheckPath());
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", task limit " +
                 std::to_string(c.taskLimit) + ", interval " + std::to_string(c.interval));
    CapturedOutput output;
    TaskPool pool(c.workers);
    const SearchTotals totals =
        searchPrimes(settings(c.limit, c.taskLimit, c.interval), trial, pool, output.writer());

    SearchOutput parsed;
    ASSERT_TRUE(testing::parseSearchOutput(output.text(), parsed));
    testing::expectSearchOutput(parsed, c.limit, c.interval, sieve());
    EXPECT_EQ(c.limit - 2, totals.candidates);
    EXPECT_EQ(static_cast<std::int64_t>(parsed.list.size()), totals.primes);
  }
}

// Searches that share the range, each taking every third block of candidates, as the ranks of a
// cluster do: together they list every prime once.
TEST(SearchTest, SearchesThatShareTheRangeListEveryPrimeOnceTogether) {
  constexpr std::int64_t kLimit = 30'000;
  const TrialDivision trial(bestCheckPath());
  TaskPool pool(2);
  std::vector<std::int64_t> together;
  for (std::int64_t share = 0; share < 3; ++share) {
    SearchSettings dealt = settings(kLimit, 20, 1000);
    dealt.blockSize = 97;  // blocks that end mid-range and at the limit
    dealt.shares = 3;
    dealt.share = share;
    CapturedOutput output;
    const SearchTotals totals = searchPrimes(dealt, trial, pool, output.writer());
    SearchOutput parsed;
    ASSERT_TRUE(testing::parseSearchOutput(output.text(), parsed));
    for (const std::int64_t prime : parsed.list) {
      EXPECT_EQ(share, (prime - 2) / 97 % 3) << prime << " is not in share " << share;
    }
    together.insert(together.end(), parsed.list.begin(), parsed.list.end());
    EXPECT_EQ(static_cast<std::int64_t>(parsed.list.size()), totals.primes);
  }
  std::sort(together.begin(), together.end());
  std::vector<std::int64_t> expected;
  for (const std::int64_t prime : sieve().primes()) {
    if (prime < kLimit) {
      expected.push_back(prime);
    }
  }
  EXPECT_EQ(expected, together);
}

TEST(SearchTest, LimitOfTwoListsNothing) {
  CapturedOutput output;
  TaskPool pool(2);
  const TrialDivision trial(bestCheckPath());
  searchPrimes(settings(2, 20, 10), trial, pool, output.writer());
  EXPECT_EQ("[]\n", output.text());
}

// A trial that counts the checks it starts and holds each of them, after its first slice, until the
// test opens the gate.
struct Gate {
  static inline std::atomic<int> entered{0};
  static inline std::atomic<bool> open{false};

  static bool advance(TrialState& state) noexcept {
    if (state.stage == 0) {
      entered.fetch_add(1);
      state.stage = 1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // never hang the suite
    while (!open.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    state.firstDivisor = firstDivisorScalar(state.i);
    return true;
  }
};

TEST(SearchTest, NeverHasMoreChecksOutstandingThanTheTaskLimit) {
  constexpr std::int64_t kTaskLimit = 5;
  constexpr std::int64_t kLimit = 1000;
  Gate::entered = 0;
  Gate::open = false;
  const TrialDivision trial(&Gate::advance);
  CapturedOutput output;
  TaskPool pool(8);  // a worker free for more checks than the limit allows

  std::thread driver(
      [&] { searchPrimes(settings(kLimit, kTaskLimit, 50), trial, pool, output.writer()); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Gate::entered.load() < kTaskLimit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  std::this_thread::sleep_for(50ms);  // time for a further check to start, were one allowed
  EXPECT_EQ(kTaskLimit, Gate::entered.load());
  Gate::open = true;
  driver.join();

  EXPECT_EQ(kLimit - 2, Gate::entered.load());
  SearchOutput parsed;
  ASSERT_TRUE(testing::parseSearchOutput(output.text(), parsed));
  testing::expectSearchOutput(parsed, kLimit, 50, sieve());
}

// Tells of every verdict and of the divisions the threads are told they made, from any thread.
class VerdictObserver final : public SearchObserver {
 public:
  explicit VerdictObserver(std::int64_t end) : verdicts_(static_cast<std::size_t>(end)) {}

  void drainStarted(std::int64_t, std::size_t) override {}
  void taken(std::int64_t, std::int64_t) override {}
  bool stopRequested() const noexcept override { return false; }
  void sliceStarting(CheckNotes&, const TrialState&) noexcept override {}
  void sliceEnded(CheckNotes&, const TrialState& trial, bool finished) noexcept override {
    if (finished) {
      divisions_.fetch_add(divisionsMade(trial.i, trial.firstDivisor));
      record(trial);
    }
  }
  void partEnded(CheckNotes&, std::int64_t divisions) noexcept override {
    divisions_.fetch_add(divisions);
    parts_.fetch_add(1);
  }
  void sharedTrialEnded(CheckNotes&, std::int64_t divisions,
                        const TrialState& trial) noexcept override {
    divisions_.fetch_add(divisions);
    record(trial);
  }
  void checkTaken(const CheckNotes&) noexcept override {}
  void checkSettled(std::int64_t i, std::int64_t firstDivisor) noexcept override {
    divisions_.fetch_add(divisionsMade(i, firstDivisor));
    TrialState verdict(i);
    verdict.firstDivisor = firstDivisor;
    record(verdict);
  }
  void searchEnded(PrimeList&&) override {}

  // Each candidate's first divisors (below `end`), in the order they were told: one per verdict.
  const std::vector<std::vector<std::int64_t>>& verdicts() const { return verdicts_; }
  std::int64_t divisions() const { return divisions_.load(); }
  std::int64_t parts() const { return parts_.load(); }

 private:
  void record(const TrialState& trial) noexcept {
    const std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(trial.i) < verdicts_.size()) {
      verdicts_[static_cast<std::size_t>(trial.i)].push_back(trial.firstDivisor);
    }
  }

  std::mutex mutex_;
  std::vector<std::vector<std::int64_t>> verdicts_;
  std::atomic<std::int64_t> divisions_{0};
  std::atomic<std::int64_t> parts_{0};
};

std::vector<CheckPath> supportedPaths() {
  std::vector<CheckPath> paths;
  for (const CheckPath& path : checkPaths()) {
    if (path.isSupported()) {
      paths.push_back(path);
    }
  }
  return paths;
}

// One check at a time and many threads: the idle ones share each trial in parts of a few hundred
// divisions. Every candidate gets one verdict, the sieve's, and the divisions told to the threads
// add up to the trial's own count, on every path. The candidates are a block whose trials last
// beyond their first slice (the vector paths' lanes take a whole trial below some 10^5 in one).
TEST(SearchTest, SharedTrialsGiveTheSievesVerdictsAndCounts) {
  for (const CheckPath& path : supportedPaths()) {
    SCOPED_TRACE(std::string(path.name));
    const bool lanes = path.firstDivisor != &firstDivisorScalar;
    SearchSettings block = settings(0, 1, 100);
    block.blockSize = lanes ? 20'000 : 4'000;
    block.share = lanes ? 15 : 7;
    block.shares = block.share + 1;
    const std::int64_t first = 2 + block.share * block.blockSize;
    block.limit = first + block.blockSize;
    const PrimeSieve sieve(block.limit);
    const TrialDivision trial(path, 256);
    TaskPool pool(7);
    VerdictObserver observer(block.limit);
    CapturedOutput output;
    searchPrimes(block, trial, pool, output.writer(), &observer);

    SearchOutput parsed;
    ASSERT_TRUE(testing::parseSearchOutput(output.text(), parsed));
    std::sort(parsed.list.begin(), parsed.list.end());
    std::vector<std::int64_t> expected;
    for (std::int64_t candidate = first; candidate < block.limit; ++candidate) {
      const std::int64_t factor = sieve.smallestPrimeFactor(candidate);
      ASSERT_EQ(std::vector<std::int64_t>{factor},
                observer.verdicts()[static_cast<std::size_t>(candidate)])
          << "candidate " << candidate;
      if (factor == candidate) {
        expected.push_back(candidate);
      }
    }
    EXPECT_EQ(expected, parsed.list);
    const std::int64_t divisions = sieve.divisionsBelow(block.limit) - sieve.divisionsBelow(first);
    EXPECT_EQ(divisions, trial.divisions());
    EXPECT_EQ(divisions, observer.divisions());
    RecordProperty(std::string(path.name) + "_parts", std::to_string(observer.parts()));
  }
}

// The check alone on a pool whose workers all wait for work, as the driver runs it.
std::int64_t checkOnPool(std::int64_t candidate, const TrialDivision& trial, TaskPool& pool,
                         SearchObserver& observer) {
  Channel chani(1);
  checkPrime(candidate, chani, trial, pool, &observer).start();
  for (;;) {
    if (const std::optional<std::int64_t> value = chani.tryReceive()) {
      return *value;
    }
    pool.runQueuedTask();
  }
}

// Long trials shared by many threads: primes, and composites whose first divisor lies far above
// where the trial starts, so that a part split off finds it while the others run past it.
TEST(SearchTest, ChecksSharedByIdleWorkersGiveTheSievesVerdicts) {
  const PrimeSieve factors(46'350);
  const std::int64_t candidates[] = {
      1'000'003,         10'007LL * 10'009, 30'011LL * 30'013,
      46'337LL * 46'337, 46'327LL * 46'337, 3LL * 1'000'003,
  };
  for (const CheckPath& path : supportedPaths()) {
    SCOPED_TRACE(std::string(path.name));
    const TrialDivision trial(path, 256);
    TaskPool pool(7);
    VerdictObserver observer(1);
    std::int64_t expectedDivisions = 0;
    for (const std::int64_t candidate : candidates) {
      const std::int64_t factor = factors.smallestPrimeFactorOfLarge(candidate);
      expectedDivisions += factor == candidate ? candidate - 2 : factor - 1;
      EXPECT_EQ(factor == candidate ? candidate : 0, checkOnPool(candidate, trial, pool, observer))
          << "candidate " << candidate;
    }
    EXPECT_EQ(expectedDivisions, trial.divisions());
    EXPECT_EQ(expectedDivisions, observer.divisions());
  }
}

TEST(SearchTest, FailedWritesAreReportedAndTheSearchGoesOn) {
  OutputWriter writer(-1);  // no such descriptor
  TaskPool pool(2);
  const TrialDivision trial(bestCheckPath());
  const SearchTotals totals = searchPrimes(settings(1000, 20, 10), trial, pool, writer);
  EXPECT_EQ(EBADF, writer.firstError());
  EXPECT_EQ(168, totals.primes);
}

}  // namespace
}  // namespace primesearch
