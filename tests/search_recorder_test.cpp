#include "measure/search_recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "concurrency/detached_task.hpp"
#include "concurrency/task_pool.hpp"
#include "measure/check_audit.hpp"
#include "prime_sieve.hpp"
#include "search/kernels/kernels.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {
namespace {

DetachedTask runOnWorker(TaskPool& pool, std::function<void()> work, std::atomic<bool>& done) {
  co_await pool.schedule();
  work();
  done.store(true);
  done.notify_all();
}

// Runs the trial's slices until it finishes, telling the recorder of each as a check does.
void runSlices(SearchRecorder& recorder, AdvanceTrialFn advance, TrialState& trial,
               CheckNotes& notes, int slices) {
  for (int slice = 0; slice < slices; ++slice) {
    recorder.sliceStarting(notes, trial);
    const bool finished = advance(trial);
    recorder.sliceEnded(notes, trial, finished);
    if (finished) {
      return;
    }
  }
}

// A check's first slice runs on the driver's thread (number 0) and the rest on a worker: each
// thread is told of the divisions of the slices it ran, not of the whole trial at its end, and the
// two add up to the trial's count.
TEST(SearchRecorderTest, EachSliceIsCountedToTheThreadThatRanIt) {
  const testing::PrimeSieve sieve(200'000);
  constexpr std::int64_t kPrime = 199'999;
  ASSERT_EQ(kPrime, sieve.smallestPrimeFactor(kPrime));
  struct Case {
    const char* path;
    AdvanceTrialFn advance;
    std::int64_t firstSlice;  // the divisions of the first slice
  };
  // The reference's slices are of 4096 divisors; a vector path's first slice divides by every
  // divisor below the square root's floor + 1 (447 + 1 here), where the lanes take over.
  const CheckPath* best = &bestCheckPath();
  for (const Case& c : {Case{"scalar", &detail::advanceTrialScalar, 4096},
                        Case{best->name.data(), best->advanceTrial, 446}}) {
    SCOPED_TRACE(c.path);
    SearchRecorder recorder(2, 1'000'000);
    TrialState trial(kPrime);
    CheckNotes notes;
    runSlices(recorder, c.advance, trial, notes, 1);

    TaskPool pool(1);
    std::atomic<bool> done{false};
    pool.start(runOnWorker(
        pool, [&] { runSlices(recorder, c.advance, trial, notes, 1'000'000); }, done));
    done.wait(false);

    ASSERT_TRUE(trial.isPrime());
    EXPECT_EQ(c.firstSlice, recorder.threads()[0].divisions);
    EXPECT_EQ(kPrime - 2 - c.firstSlice, recorder.threads()[1].divisions);
    EXPECT_EQ(0, recorder.threads()[0].checks);
    EXPECT_EQ(1, recorder.threads()[1].checks);
  }
}

// A whole search on every path: the threads' checks and divisions add up to the sieve's, and the
// checks that the primes below 17 settle as they are handed out are counted on the driver but not
// timed, so the latency figures are those of the other checks alone.
TEST(SearchRecorderTest, ChecksSettledAtOnceAreCountedButNotTimed) {
  constexpr std::int64_t kLimit = 60'000;
  const testing::PrimeSieve sieve(kLimit);
  std::int64_t settledAtOnce = 0;
  for (std::int64_t n = 2; n < kLimit; ++n) {
    settledAtOnce += sieve.smallestPrimeFactor(n) < 17 ? 1 : 0;
  }
  const int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  OutputWriter out(devNull);
  TaskPool pool(3);
  for (const CheckPath& path : checkPaths()) {
    if (!path.isSupported()) {
      continue;
    }
    SCOPED_TRACE(std::string(path.name));
    const TrialDivision trial(path);
    SearchRecorder recorder(pool.workerCount() + 1, 1'000'000);
    SearchSettings settings = kStandardSearch;
    settings.limit = kLimit;
    searchPrimes(settings, trial, pool, out, &recorder);

    std::int64_t checks = 0;
    std::int64_t divisions = 0;
    for (const ThreadRecord& thread : recorder.threads()) {
      checks += thread.checks;
      divisions += thread.divisions;
    }
    EXPECT_EQ(kLimit - 2, checks);
    EXPECT_EQ(sieve.divisionsBelow(kLimit), divisions);
    EXPECT_GE(recorder.threads()[0].checks, settledAtOnce);
    EXPECT_EQ(static_cast<std::uint64_t>(kLimit - 2 - settledAtOnce),
              recorder.checkTicks().count());
    EXPECT_EQ(recorder.checkTicks().count(), recorder.channelWaitTicks().count());
  }
  close(devNull);
}

// A prime whose square's trial a miscomputing processor gets wrong: the divisor is missed in the
// slice that tests it, and the trial goes on to call the square prime.
constexpr std::int64_t kSquareRoot = 4099;
AdvanceTrialFn faultFree = nullptr;

bool missesTheSquareRoot(TrialState& trial) noexcept {
  if (faultFree(trial) && trial.firstDivisor == kSquareRoot) {
    trial.firstDivisor = 0;
    trial.next = kSquareRoot + 1;  // as though its remainder had not been 0
    return false;
  }
  return trial.firstDivisor != 0;
}

// The soak's point is to name the processor that computes wrongly: the wrong verdict is charged to
// the thread (and processor) that ran the faulty slice, not to the one that finished the trial.
TEST(SearchRecorderTest, AWrongVerdictIsChargedToTheSliceThatMissedTheDivisor) {
  constexpr std::int64_t kSquare = kSquareRoot * kSquareRoot;
  // Every candidate composite: only the square is audited.
  const std::vector<std::uint64_t> primeBits(static_cast<std::size_t>(kSquare / 64 + 1), 0);
  struct Case {
    const char* path;
    AdvanceTrialFn advance;
    int slicesBefore;  // on the driver, before the faulty one: the divisor is in the next slice
  };
  const CheckPath* best = &bestCheckPath();
  for (const Case& c : {Case{"scalar", &detail::advanceTrialScalar, 1},
                        Case{best->name.data(), best->advanceTrial, 0}}) {
    SCOPED_TRACE(c.path);
    faultFree = c.advance;
    std::atomic<bool> stop{false};
    CheckAudit audit(primeBits, false, stop, 2, c.path);
    SearchRecorder recorder(2, 1'000'000);
    recorder.audit(&audit);
    TrialState trial(kSquare);
    CheckNotes notes;
    runSlices(recorder, c.advance, trial, notes, c.slicesBefore);

    TaskPool pool(1);
    std::atomic<bool> done{false};
    int faultyProcessor = -1;
    pool.start(runOnWorker(
        pool,
        [&] {
          runSlices(recorder, &missesTheSquareRoot, trial, notes, 1);
          faultyProcessor = sched_getcpu();
        },
        done));
    done.wait(false);
    runSlices(recorder, c.advance, trial, notes, 100'000'000);

    ASSERT_TRUE(trial.isPrime()) << "the fault should have made the square look prime";
    ASSERT_EQ(1, recorder.threads()[0].checks) << "the driver should have finished the trial";
    const std::vector<WrongVerdict> errors = audit.errors();
    ASSERT_EQ(1U, errors.size());
    EXPECT_EQ(kSquare, errors[0].candidate);
    EXPECT_EQ(1, errors[0].thread);
    EXPECT_EQ(faultyProcessor, errors[0].processor);
  }
}

}  // namespace
}  // namespace primesearch::measure
