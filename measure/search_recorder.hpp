#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "concurrency/task_pool.hpp"
#include "machine/cycle_clock.hpp"
#include "measure/check_audit.hpp"
#include "measure/tick_histogram.hpp"
#include "search/prime_list.hpp"
#include "search/search_observer.hpp"

namespace primesearch::measure {

// What one thread that runs checks did: the driver's (number 0) or a worker's (1 and on).
struct alignas(64) ThreadRecord {
  std::int64_t checks = 0;      // trials it finished
  std::int64_t divisions = 0;   // the divisions of those trials
  std::uint64_t busyTicks = 0;  // in slices of trials
};

// Told of every prime the driver takes, as it takes it, on the driver's thread: for a program that
// streams a search's primes elsewhere (to the first process of a cluster, say).
class TakenPrimeListener {
 public:
  virtual ~TakenPrimeListener() = default;
  // `reached`: the candidate the driver stands at.
  virtual void primeTaken(std::int64_t prime, std::int64_t reached) = 0;
  // At the start of each drain, so that the listener can do its own polling now and then.
  virtual void draining(std::int64_t reached) = 0;
};

// The gap between two of the driver's drains that the reports count as long (poll_gaps_over_50us),
// in ticks of ticksNow() at `ticksPerSecond`.
inline std::uint64_t longPollGapTicks(double ticksPerSecond) noexcept {
  return static_cast<std::uint64_t>(ticksPerSecond * 50e-6);
}

// Given the driver's state at the pauses that the recorder asks for: every so often when told to,
// and when the hand-out is stopped.
class PauseListener {
 public:
  virtual ~PauseListener() = default;
  // `stopping`: the pause is for a stop (`stop` was set), not for one that was due. Returns what
  // the driver does next.
  virtual AfterPause paused(const SearchPause& pause, bool stopping) = 0;
};

// The measuring tools' observer of a search: each thread's checks, divisions and busy time, the
// latency of a check and of its wait in the channel, the gaps between the driver's polls, and,
// when asked, the audit of every verdict and a listener to the primes taken. Time is in ticks of
// ticksNow().
class SearchRecorder final : public SearchObserver {
 public:
  // threads: the driver's and every worker's. longPollGapTicks: the gap counted as long.
  SearchRecorder(std::size_t threads, std::uint64_t longPollGapTicks)
      : threads_(threads > 0 ? threads : 1),
        longPollGapTicks_(longPollGapTicks),
        driverStamp_(ticksNow()) {}
  SearchRecorder(const SearchRecorder&) = delete;
  SearchRecorder& operator=(const SearchRecorder&) = delete;

  void listen(TakenPrimeListener* listener) noexcept { listener_ = listener; }
  void audit(CheckAudit* audit) noexcept { audit_ = audit; }
  // Makes the driver pause every intervalTicks (at its first drain after the time has come) and
  // tell the listener, which is also told of a pause for a stop.
  void pauseEvery(std::uint64_t intervalTicks, PauseListener* listener) noexcept {
    pauseInterval_ = intervalTicks;
    pauseListener_ = listener;
    nextPauseAt_ = ticksNow() + intervalTicks;
  }

  // The polls of a drain follow each other within nanoseconds, so a gap between two polls that
  // matters is one between two drains; it is measured from the start of one drain to the start of
  // the next, which counts the first drain's own time in too.
  void drainStarted(std::int64_t reached, std::size_t primesTaken) override {
    candidateReached_.store(reached, std::memory_order_relaxed);
    primesSoFar_.store(static_cast<std::int64_t>(primesTaken), std::memory_order_relaxed);
    const std::uint64_t now = ticksNow();
    if (drains_++ != 0) {
      const std::uint64_t gap = now - lastDrain_;
      longestPollGap_ = gap > longestPollGap_ ? gap : longestPollGap_;
      longPollGaps_ += gap > longPollGapTicks_ ? 1 : 0;
    }
    lastDrain_ = now;
    driverStamp_ = now;
    driverStampFresh_ = true;
    if (pauseListener_ != nullptr && now >= nextPauseAt_) {
      pauseDue_ = true;
    }
    if (listener_ != nullptr) {
      listener_->draining(reached);
    }
  }
  void taken(std::int64_t value, std::int64_t reached) override {
    lastTake_ = lastDrain_;
    if (listener_ != nullptr && value != 0) {
      listener_->primeTaken(value, reached);
    }
  }
  bool stopRequested() const noexcept override {
    return pauseDue_ || stop.load(std::memory_order_relaxed);
  }
  // The time the listener takes is not a gap between polls, and the next pause is due an interval
  // after it.
  AfterPause paused(const SearchPause& pause) override {
    pauseDue_ = false;
    const bool stopping = stop.load(std::memory_order_relaxed);
    AfterPause next = stopping ? AfterPause::kFinish : AfterPause::kGoOn;
    if (pauseListener_ != nullptr) {
      next = pauseListener_->paused(pause, stopping);
    }
    lastDrain_ = ticksNow();
    driverStamp_ = lastDrain_;
    driverStampFresh_ = true;
    nextPauseAt_ = lastDrain_ + pauseInterval_;
    return next;
  }

  // The driver's thread (number 0) reads the clock at each drain and after each of its slices,
  // and starts a slice on its latest stamp unless checks settled at once (which read no clock)
  // have run since.
  void sliceStarting(CheckNotes& notes, const TrialState& trial) noexcept override {
    const bool onDriver = TaskPool::threadNumber() == 0;
    notes.sliceStartedAt = onDriver && driverStampFresh_ ? driverStamp_ : ticksNow();
    notes.startedAt = notes.startedAt == 0 ? notes.sliceStartedAt : notes.startedAt;
    notes.passedAtSliceStart = divisorsPassed(trial);
  }
  void sliceEnded(CheckNotes& notes, const TrialState& trial, bool finished) noexcept override {
    const std::size_t thread = TaskPool::threadNumber();
    const std::uint64_t now = ticksNow();
    notes.finishedAt = now;
    if (thread == 0) {
      driverStamp_ = now;
      driverStampFresh_ = true;
    }
    ThreadRecord& record = recordOf(thread);
    const std::uint64_t ticks = now - notes.sliceStartedAt;
    record.busyTicks += ticks;
    const std::int64_t passed = finished ? kTrialEnd : divisorsPassed(trial);
    // What the trial counts, less what its earlier slices' threads were told; or the slice's own.
    const std::int64_t made = finished
                                  ? divisionsMade(trial.i, trial.firstDivisor) - notes.divisionsTold
                                  : passed - notes.passedAtSliceStart;
    record.divisions += made;
    if (audit_ != nullptr) {
      const int processor = CheckAudit::currentProcessor();
      noteSliceRun(notes, thread, processor, passedThrough(trial, passed));
      audit_->sliceRan(thread, processor, made, ticks);
      slicedPart_ = &trial;
    }
    if (finished) {
      trialEnded(record, trial, thread, notes, false);
    } else {
      notes.divisionsTold += made;
    }
  }
  // The part's slices were told of as they ran; its share, of which they are part, makes the sum
  // exact. A part always ends just after its last slice, on that slice's thread.
  void partEnded(CheckNotes& notes, std::int64_t divisions) noexcept override {
    const std::size_t thread = TaskPool::threadNumber();
    const std::int64_t rest = divisions - notes.divisionsTold;
    recordOf(thread).divisions += rest;
    notes.divisionsTold = divisions;
    if (audit_ != nullptr) {
      audit_->sliceRan(thread, CheckAudit::currentProcessor(), rest, 0);
      audit_->partRan(*slicedPart_, notes);
    }
  }
  void sharedTrialEnded(CheckNotes& notes, std::int64_t divisions,
                        const TrialState& trial) noexcept override {
    const std::size_t thread = TaskPool::threadNumber();
    notes.finishedAt = ticksNow();
    ThreadRecord& record = recordOf(thread);
    record.divisions += divisions;
    if (audit_ != nullptr) {
      audit_->sliceRan(thread, CheckAudit::currentProcessor(), divisions, 0);
    }
    trialEnded(record, trial, thread, notes, true);
  }
  // The take is the driver's latest: a sender resumes before the next take.
  void checkTaken(const CheckNotes& notes) noexcept override {
    checkTicks_.record(elapsed(notes.startedAt, notes.finishedAt));
    channelWaitTicks_.record(elapsed(notes.finishedAt, lastTake_));
  }
  // Counted with their thread's checks and divisions, but in no time: neither busy time nor
  // latency, which are the timed checks'.
  void checkSettled(std::int64_t i, std::int64_t firstDivisor) noexcept override {
    const std::size_t thread = TaskPool::threadNumber();
    ThreadRecord& record = recordOf(thread);
    record.divisions += divisionsMade(i, firstDivisor);
    ++record.checks;
    if (thread == 0) {
      driverStampFresh_ = false;
    }
    if (audit_ != nullptr) {
      auditSettled(i, firstDivisor, thread);
    }
  }
  void searchEnded(PrimeList&& list) override { primes.emplace(std::move(list)); }

  // Set (by a signal handler, say) to make the driver stop handing out candidates.
  std::atomic<bool> stop{false};
  // The driver's list once the search has ended, for the tool to verify.
  std::optional<PrimeList> primes;

  const std::vector<ThreadRecord>& threads() const noexcept { return threads_; }
  const TickHistogram& checkTicks() const noexcept { return checkTicks_; }
  const TickHistogram& channelWaitTicks() const noexcept { return channelWaitTicks_; }
  // As of the latest drain, for a display of progress on another thread.
  std::int64_t candidateReached() const noexcept {
    return candidateReached_.load(std::memory_order_relaxed);
  }
  std::int64_t primesSoFar() const noexcept { return primesSoFar_.load(std::memory_order_relaxed); }

  // Drains of the channel, each one or more polls.
  std::int64_t drains() const noexcept { return drains_; }
  std::uint64_t longestPollGapTicks() const noexcept { return longestPollGap_; }
  std::int64_t longPollGaps() const noexcept { return longPollGaps_; }

 private:
  // Stamps from two processors, or a send that lands between the driver's stamp of a poll and its
  // look at the channel, can come a few ticks out of order: no time passed, not minus a few.
  static std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) noexcept {
    return to > from ? to - from : 0;
  }

  ThreadRecord& recordOf(std::size_t thread) noexcept {
    return threads_[thread < threads_.size() ? thread : 0];
  }
  // Where a finished slice ends: past every divisor of the trial.
  static constexpr std::int64_t kTrialEnd = std::numeric_limits<std::int64_t>::max();

  static void noteSliceRun(CheckNotes& notes, std::size_t thread, int processor,
                           std::int64_t passed) noexcept {
    const auto threadNumber = static_cast<std::uint32_t>(thread);
    if (notes.sliceRunCount != 0) {
      SliceRun& last = notes.sliceRuns[notes.sliceRunCount - 1];
      if (last.thread == threadNumber && last.to == notes.passedAtSliceStart &&
          last.processor == processor) {
        last.to = passed;
        return;
      }
      if (notes.sliceRunCount == CheckNotes::kSliceRunsKept) {
        last.to = passed;
        notes.sliceRunsMixed = true;
        return;
      }
    }
    notes.sliceRuns[notes.sliceRunCount++] = {.from = notes.passedAtSliceStart,
                                              .to = passed,
                                              .thread = threadNumber,
                                              .processor = processor};
  }

  // Out of line of the check, whose frame would otherwise hold a trial's state for it.
  [[gnu::noinline]] void auditSettled(std::int64_t i, std::int64_t firstDivisor,
                                      std::size_t thread) noexcept {
    TrialState verdict(i);
    verdict.firstDivisor = firstDivisor;
    audit_->checkFinished(verdict, thread, CheckNotes{});
  }

  void trialEnded(ThreadRecord& record, const TrialState& trial, std::size_t thread,
                  const CheckNotes& notes, bool shared) noexcept {
    ++record.checks;
    if (audit_ != nullptr) {
      audit_->checkFinished(trial, thread, notes, shared);
    }
  }
  // The part of the latest slice this thread ran, when auditing: partEnded() follows a part's
  // last slice on its thread, with the part still in place, and is told its notes but not it.
  static inline thread_local const TrialState* slicedPart_ = nullptr;
  // Where a slice ends, for the runs of the audit: a part whose slice found a divisor stopped
  // there without passing it, but that slice tested it.
  static std::int64_t passedThrough(const TrialState& part, std::int64_t passed) noexcept {
    if (part.firstDivisor == 0 || part.firstDivisor == part.i || passed == kTrialEnd) {
      return passed;
    }
    return std::max(passed, divisorsPassedBefore(part, part.firstDivisor) + 1);
  }

  // Read at every slice by every thread, and written by none during a search: kept off the lines
  // that the driver writes at every drain and take, which would otherwise move to the driver's
  // processor and back at each of the workers' slices (3% of a 15-processor search's time).
  std::vector<ThreadRecord> threads_;
  CheckAudit* audit_ = nullptr;
  std::uint64_t longPollGapTicks_;
  // The driver's own.
  alignas(64) std::atomic<std::int64_t> candidateReached_{0};
  std::atomic<std::int64_t> primesSoFar_{0};
  std::int64_t drains_ = 0;
  std::uint64_t lastDrain_ = 0;
  std::uint64_t driverStamp_;
  bool driverStampFresh_ = true;
  std::uint64_t lastTake_ = 0;
  std::uint64_t longestPollGap_ = 0;
  std::int64_t longPollGaps_ = 0;
  TickHistogram checkTicks_;
  TickHistogram channelWaitTicks_;
  TakenPrimeListener* listener_ = nullptr;
  PauseListener* pauseListener_ = nullptr;
  std::uint64_t pauseInterval_ = 0;
  std::uint64_t nextPauseAt_ = 0;
  bool pauseDue_ = false;
};

}  // namespace primesearch::measure
