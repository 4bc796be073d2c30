#include "measure/search_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "concurrency/detached_task.hpp"
#include "concurrency/task_pool.hpp"
#include "prime_sieve.hpp"
#include "search/kernels/kernels.hpp"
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

}  // namespace
}  // namespace primesearch::measure
