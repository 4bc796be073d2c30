#include "measure/search_recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/detached_task.hpp"
#include "concurrency/task_pool.hpp"
#include "measure/check_audit.hpp"
#include "prime_sieve.hpp"
#include "search/kernels/kernels.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/shared_trial.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {
namespace {

DetachedTask runOnWorker(TaskPool& pool, std::function<void()> work, std::atomic<bool>& done) {
  co_await pool.schedule();
  work();
  done.store(true);
  done.notify_all();
}

// Runs `work` on the worker of a pool of one (thread number 1) and waits for it to end.
void onWorker(std::function<void()> work) {
  TaskPool pool(1);
  std::atomic<bool> done{false};
  pool.start(runOnWorker(pool, std::move(work), done));
  done.wait(false);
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

    onWorker([&] { runSlices(recorder, c.advance, trial, notes, 1'000'000); });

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
    CheckAudit audit(primeBits, false, stop, 2, c.path, 1e9);
    SearchRecorder recorder(2, 1'000'000);
    recorder.audit(&audit);
    TrialState trial(kSquare);
    CheckNotes notes;
    runSlices(recorder, c.advance, trial, notes, c.slicesBefore);

    int faultyProcessor = -1;
    onWorker([&] {
      runSlices(recorder, &missesTheSquareRoot, trial, notes, 1);
      faultyProcessor = sched_getcpu();
    });
    runSlices(recorder, c.advance, trial, notes, 100'000'000);

    ASSERT_TRUE(trial.isPrime()) << "the fault should have made the square look prime";
    ASSERT_EQ(1, recorder.threads()[0].checks) << "the driver should have finished the trial";
    const std::vector<WrongVerdict> errors = audit.errors();
    ASSERT_EQ(1U, errors.size());
    EXPECT_EQ(kSquare, errors[0].candidate);
    EXPECT_EQ(1, errors[0].thread);
    EXPECT_EQ(faultyProcessor, errors[0].processor);
    EXPECT_TRUE(errors[0].placed);
  }
}

// The slices of one part of a shared trial, told as a check's parts are: its last slice's end, then
// the part's, with its share.
void runPart(SearchRecorder& recorder, AdvanceTrialFn advance, TrialState& part,
             std::int64_t share) {
  CheckNotes notes;
  for (;;) {
    recorder.sliceStarting(notes, part);
    const bool ended = advance(part);
    recorder.sliceEnded(notes, part, false);
    if (ended) {
      recorder.partEnded(notes, share);
      return;
    }
  }
}

// A prime that a faulty slice finds a divisor of, in one part of a shared trial.
constexpr std::int64_t kSharedPrime = 199'999;
constexpr std::int64_t kSplitAt = 100'000;  // the second part's first divisor
std::int64_t wronglyFound = 0;

bool findsADivisorThatIsNone(TrialState& part) noexcept {
  const std::int64_t from = part.next;
  const bool ended = detail::advanceTrialScalar(part);
  if (from <= wronglyFound && (wronglyFound < part.next || ended)) {
    // As a slice that finds a divisor leaves it: where it started.
    part.next = from;
    part.firstDivisor = wronglyFound;
    return true;
  }
  return ended;
}

// A shared trial's parts run on two threads, and the trial ends on the thread of the other: the
// wrong divisor is charged to the thread that ran the part that gave it, whichever part that is.
TEST(SearchRecorderTest, AWrongVerdictInASharedTrialIsChargedToThePartThatGaveIt) {
  const testing::PrimeSieve sieve(kSharedPrime + 1);
  ASSERT_EQ(kSharedPrime, sieve.smallestPrimeFactor(kSharedPrime));
  std::vector<std::uint64_t> primeBits(static_cast<std::size_t>(kSharedPrime / 64 + 1), 0);
  primeBits[kSharedPrime / 64] |= std::uint64_t{1} << (kSharedPrime % 64);
  struct Case {
    std::int64_t wrongDivisor;
    std::int64_t faultyThread;  // the driver runs the first part, a worker the second
  };
  for (const Case& c : {Case{150'001, 1}, Case{4'999, 0}}) {
    SCOPED_TRACE(c.wrongDivisor);
    wronglyFound = c.wrongDivisor;
    std::atomic<bool> stop{false};
    CheckAudit audit(primeBits, false, stop, 2, "scalar", 1e9);
    SearchRecorder recorder(2, 1'000'000);
    recorder.audit(&audit);
    TrialState first(kSharedPrime);
    first.partEnd = kSplitAt;
    TrialState second(kSharedPrime);
    second.next = kSplitAt;
    const std::int64_t firstShare = kSplitAt - 2;
    const std::int64_t secondShare = kSharedPrime - kSplitAt;
    int driverProcessor = sched_getcpu();
    runPart(recorder, c.faultyThread == 0 ? &findsADivisorThatIsNone : &detail::advanceTrialScalar,
            first, firstShare);

    int workerProcessor = -1;
    onWorker([&] {
      runPart(recorder,
              c.faultyThread == 1 ? &findsADivisorThatIsNone : &detail::advanceTrialScalar, second,
              secondShare);
      workerProcessor = sched_getcpu();
      // The trial's end, on the thread of its last part, with the parts' smallest divisor.
      TrialState verdict = first;
      verdict.firstDivisor = std::min(first.firstDivisor, second.firstDivisor);
      CheckNotes checkNotes;
      recorder.sharedTrialEnded(
          checkNotes, divisionsMade(kSharedPrime, verdict.firstDivisor) - (kSharedPrime - 2),
          verdict);
    });

    ASSERT_EQ(1, recorder.threads()[1].checks) << "the worker should have finished the trial";
    const std::vector<WrongVerdict> errors = audit.errors();
    ASSERT_EQ(1U, errors.size());
    EXPECT_EQ(kSharedPrime, errors[0].candidate);
    EXPECT_TRUE(errors[0].expected);
    EXPECT_FALSE(errors[0].given);
    EXPECT_TRUE(errors[0].placed);
    EXPECT_EQ(c.faultyThread, errors[0].thread);
    EXPECT_EQ(c.faultyThread == 0 ? driverProcessor : workerProcessor, errors[0].processor);
    // The divisions of the trial, as it counts them with the divisor it was given, and no more.
    EXPECT_EQ(c.wrongDivisor - 1,
              recorder.threads()[0].divisions + recorder.threads()[1].divisions);
  }
}

// A processor whose lanes find a divisor of a prime at one step of the first lane: the fault lies
// in whichever part of a shared trial runs that step.
const CheckPath* faultFreeLanes = nullptr;
std::int64_t laneFault = 0;

bool findsALaneDivisorThatIsNone(TrialState& part) noexcept {
  const bool inLanes =
      part.stage == detail::kStageStartLanes || part.stage == detail::kStageLaneSteps;
  const std::uint32_t stepBefore = part.step;
  const bool ended = faultFreeLanes->advanceTrial(part);
  const std::int64_t stepOfFault = laneFault - part.lanesFrom;
  const std::int64_t stepAfter =
      ended ? (part.partEnd != 0 ? part.partEnd : part.stretch) : std::int64_t{part.step};
  if (inLanes && stepBefore <= stepOfFault && stepOfFault < stepAfter) {
    part.firstDivisor = laneFault;
    return true;
  }
  return ended;
}
bool alwaysSupported() { return true; }

// Runs a part's slices to its end, telling the recorder as a check's part does.
void runWholePart(SearchRecorder& recorder, TrialPart& part, CheckNotes& notes) {
  for (;;) {
    recorder.sliceStarting(notes, part.state());
    if (part.advance()) {
      part.report();
      recorder.sliceEnded(notes, part.state(), false);
      recorder.partEnded(notes, part.share());
      return;
    }
    recorder.sliceEnded(notes, part.state(), false);
  }
}

// On the best vector path, a trial shared the way idle threads share it: the driver runs the
// trial into its lanes, a worker splits off the upper half of them and a faulty step in it finds
// a divisor of a prime; the driver ends the trial. The wrong verdict is the worker's, placed in
// the terms of the worker's own lanes.
TEST(SearchRecorderTest, AWrongDivisorFromLanesSplitOffIsChargedToTheirThread) {
  const CheckPath& best = bestCheckPath();
  if (best.firstDivisor == &firstDivisorScalar) {
    GTEST_SKIP() << "the reference path has no lanes";
  }
  constexpr std::int64_t kPrime = 1'000'003;
  std::vector<std::uint64_t> primeBits(static_cast<std::size_t>(kPrime / 64 + 1), 0);
  primeBits[kPrime / 64] |= std::uint64_t{1} << (kPrime % 64);
  faultFreeLanes = &best;
  const CheckPath faulty{"faulty lanes", &alwaysSupported, &findsALaneDivisorThatIsNone,
                         best.firstDivisor};
  const TrialDivision trial(faulty, 256);
  std::atomic<bool> stop{false};
  CheckAudit audit(primeBits, false, stop, 2, "faulty lanes", 1e9);
  SearchRecorder recorder(2, 1'000'000);
  recorder.audit(&audit);

  SharedTrial shared(kPrime);
  TrialPart whole(shared, trial);
  CheckNotes wholeNotes;
  for (int slice = 0; whole.state().stage != detail::kStageLaneSteps || !whole.worthOpening();
       ++slice) {
    ASSERT_LT(slice, 1000) << "the trial should have reached its lanes";
    recorder.sliceStarting(wholeNotes, whole.state());
    ASSERT_FALSE(whole.advance());
    recorder.sliceEnded(wholeNotes, whole.state(), false);
  }
  whole.open();
  TrialState taken(kPrime);
  const std::int64_t share = whole.splitOff(taken);
  ASSERT_GT(share, 0);
  whole.close();
  const std::int64_t takenEnd = taken.partEnd != 0 ? taken.partEnd : taken.stretch;
  laneFault = taken.lanesFrom + taken.step + (takenEnd - taken.step) / 2;
  TrialPart part(taken, share, shared, trial);

  int workerProcessor = -1;
  onWorker([&] {
    CheckNotes notes;
    runWholePart(recorder, part, notes);
    workerProcessor = sched_getcpu();
    shared.partEnded();
  });
  runWholePart(recorder, whole, wholeNotes);
  ASSERT_TRUE(shared.partEnded());
  TrialState verdict = whole.state();
  verdict.firstDivisor = shared.firstDivisor();
  ASSERT_EQ(laneFault, verdict.firstDivisor) << "the fault should have given its divisor";
  recorder.sharedTrialEnded(wholeNotes, divisionsMade(kPrime, verdict.firstDivisor) - (kPrime - 2),
                            verdict);

  ASSERT_EQ(1, recorder.threads()[0].checks) << "the driver should have finished the trial";
  const std::vector<WrongVerdict> errors = audit.errors();
  ASSERT_EQ(1U, errors.size());
  EXPECT_TRUE(errors[0].placed);
  EXPECT_EQ(1, errors[0].thread);
  EXPECT_EQ(workerProcessor, errors[0].processor);
}

}  // namespace
}  // namespace primesearch::measure
