#pragma once

// All that the search knows of being measured. The driver and the checks tell an observer what
// happens when the search is given one; a search that nobody observes (primesearch's) pays one
// test of a null pointer at each point, and nothing else.

#include <array>
#include <cstddef>
#include <cstdint>

#include "search/prime_list.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

// The driver's state at a pause, when no check is outstanding: every candidate it takes below
// `next` has been checked, and `primes` holds the primes among them in order of receipt, with a
// progress line already written for each full interval of them.
struct SearchPause {
  std::int64_t next;
  const PrimeList& primes;
};

// What the driver does after a pause.
enum class AfterPause {
  kGoOn,     // hand out from `next` again
  kFinish,   // finish as at the end of the range, with the list line
  kSuspend,  // return without the list line: the state was saved, and the run that resumes it
             // writes the rest of the output
};

// A run of a part's slices on one thread and processor: the divisors it passed, as stretches of
// divisorsPassed() from `from` to `to`.
struct SliceRun {
  std::int64_t from;
  std::int64_t to;
  std::uint32_t thread;
  std::int32_t processor;
};

// The observer's notes on one check, kept in the check's frame between its slices (the observer
// may stamp them with whatever clock it reads).
struct CheckNotes {
  std::uint64_t startedAt = 0;
  std::uint64_t sliceStartedAt = 0;
  std::uint64_t finishedAt = 0;
  // Where the part stood in its trial (divisorsPassed()) when its latest slice started, and the
  // divisions already told of it: each slice's go to the thread that ran it.
  std::int64_t passedAtSliceStart = 0;
  std::int64_t divisionsTold = 0;
  // Where the part's slices ran, in order, when the observer keeps it (it costs a look at the
  // processor a slice): past the last place, the last run takes in every later slice and
  // `sliceRunsMixed` says that its thread and processor are only its first slice's.
  static constexpr std::size_t kSliceRunsKept = 4;
  std::array<SliceRun, kSliceRunsKept> sliceRuns;  // the first sliceRunCount are set
  std::uint32_t sliceRunCount = 0;
  bool sliceRunsMixed = false;
};

class SearchObserver {
 public:
  virtual ~SearchObserver() = default;

  // The driver, at the start of each drain of the channel. `reached` is the candidate it stands
  // at, `primesTaken` the length of its list.
  virtual void drainStarted(std::int64_t reached, std::size_t primesTaken) = 0;
  // The driver took `value` (a prime, or 0) while standing at `reached`.
  virtual void taken(std::int64_t value, std::int64_t reached) = 0;
  // Asked before each candidate is handed out: true makes the driver stop handing out and take
  // the results outstanding, then ask paused() what to do.
  virtual bool stopRequested() const noexcept = 0;
  // The driver, stopped on stopRequested() with no check outstanding.
  virtual AfterPause paused(const SearchPause& /*pause*/) { return AfterPause::kFinish; }

  // A check, on the thread about to run a slice of its trial (`trial` as the slice finds it), and
  // after the slice ran; `finished` when the slice ended the trial, whose verdict is then in
  // `trial`. A trial's slices may run on different threads: the driver runs the first, a worker
  // the rest.
  //
  // A long trial may be shared: idle threads split off parts of what is left and run them, each
  // part in slices of its own, told as above with notes of the part's own and never `finished`.
  // When a part ends, its thread is told of its share of the trial's divisions (with the part's
  // notes), and the thread of the trial's last part is told of the trial's end with its verdict
  // and the check's notes; the shares and that end's `divisions` add up to the trial's count
  // (divisionsMade()).
  virtual void sliceStarting(CheckNotes& notes, const TrialState& trial) noexcept = 0;
  virtual void sliceEnded(CheckNotes& notes, const TrialState& trial, bool finished) noexcept = 0;
  virtual void partEnded(CheckNotes& notes, std::int64_t divisions) noexcept = 0;
  virtual void sharedTrialEnded(CheckNotes& notes, std::int64_t divisions,
                                const TrialState& trial) noexcept = 0;
  // A check whose value the driver has taken, on the driver's thread, just after the take.
  virtual void checkTaken(const CheckNotes& notes) noexcept = 0;
  // A check that the primes below 17 settled at once on the thread that started it (the driver's),
  // with `firstDivisor` its verdict, before any slice: no slice of it, nor its take, is told of.
  // It takes a few nanoseconds, less than a read of a clock.
  virtual void checkSettled(std::int64_t i, std::int64_t firstDivisor) noexcept = 0;

  // The driver's list when the search ends, handed over for verification.
  virtual void searchEnded(PrimeList&& primes) = 0;
};

}  // namespace primesearch
