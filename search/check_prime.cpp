#include "search/check_prime.hpp"

#include "search/shared_trial.hpp"

namespace primesearch {

namespace {

struct CheckTrial;

// A part of a check's trial, as the pool's idle workers see it while it is offered.
class OfferedPart final : public SharedWork {
 public:
  OfferedPart(const TrialState& state, std::int64_t share, CheckTrial& check) noexcept;
  // The whole of the check's trial: built in place, since the driver builds one per candidate.
  explicit OfferedPart(CheckTrial& check) noexcept;
  OfferedPart(const OfferedPart&) = delete;
  OfferedPart& operator=(const OfferedPart&) = delete;
  ~OfferedPart() = default;

  std::coroutine_handle<> split(Piece piece) noexcept override;

  TrialPart part;
  CheckTrial& check;
};

// All of a check's trial, in the check's frame: the parts that idle workers split off refer to it
// until the last of them has ended.
struct CheckTrial {
  CheckTrial(std::int64_t i, const TrialDivision& trialDivision, TaskPool& taskPool,
             SearchObserver* searchObserver) noexcept
      : shared(i), trial(trialDivision), pool(taskPool), observer(searchObserver), whole(*this) {}

  SharedTrial shared;
  const TrialDivision& trial;
  TaskPool& pool;
  SearchObserver* observer;
  CheckNotes notes;
  OfferedPart whole;  // the part the check itself runs, which starts as the whole trial
};

OfferedPart::OfferedPart(const TrialState& state, std::int64_t share, CheckTrial& trial) noexcept
    : part(state, share, trial.shared, trial.trial), check(trial) {}

OfferedPart::OfferedPart(CheckTrial& trial) noexcept
    : part(trial.shared, trial.trial), check(trial) {}

// Runs one slice of a part on the calling thread, offering the part to idle threads while enough
// of it is left (only a worker offers: the driver's thread gives the part back to the queue after
// each slice). The part is offered before the slice, so that a part just split off, or a trial
// just past its divisors below the square root, spreads at once. Returns whether the part has
// ended; it is then no longer offered. Tells the observer of the slice's start, and of its end
// unless the slice ended the part.
bool runSlice(CheckTrial& check, OfferedPart& offered, CheckNotes& notes) noexcept {
  TrialPart& part = offered.part;
  if (!part.isOpen() && check.pool.runsOnWorker() && part.worthOpening()) {
    part.open();
    check.pool.offer(offered, part.shareable());
  }
  if (check.observer != nullptr) {
    check.observer->sliceStarting(notes, part.state());
  }
  if (part.advance()) {
    if (part.isOpen()) {
      check.pool.withdraw();
      part.close();
    }
    part.report();
    return true;
  }
  if (check.observer != nullptr) {
    check.observer->sliceEnded(notes, part.state(), false);
  }
  if (part.isOpen()) {
    if (part.closing()) {
      check.pool.withdraw();
      part.close();
    } else {
      check.pool.resizeOffer(part.shareable());
    }
  }
  return false;
}

// On the thread of the trial's last part: the verdict, and the trial counted once.
void endSharedTrial(CheckTrial& check) noexcept {
  TrialState& verdict = check.whole.part.state();
  verdict.firstDivisor = check.shared.firstDivisor();
  check.trial.countTrial(verdict.i, verdict.firstDivisor);
  if (check.observer != nullptr) {
    // The parts' shares add up to a prime's count; a composite's stops at its first divisor.
    check.observer->sharedTrialEnded(
        check.notes, divisionsMade(verdict.i, verdict.firstDivisor) - (verdict.i - 2), verdict);
  }
}

// A part split off a check's trial, run by the idle thread that split it off: to its end on a
// worker, a slice at a time on the driver's thread, like a check.
DetachedTask runSplitPart(TrialState state, std::int64_t share, CheckTrial& check) {
  OfferedPart offered(state, share, check);
  CheckNotes notes;
  while (!runSlice(check, offered, notes)) {
    co_await check.pool.schedule();
  }
  if (check.observer != nullptr) {
    check.observer->sliceEnded(notes, offered.part.state(), false);
    check.observer->partEnded(notes, offered.part.share());
  }
  if (check.shared.partEnded()) {
    endSharedTrial(check);
    // The check sends its result from here, on this thread; nothing of it is touched after.
    check.shared.resumeWaiting();
  }
  co_return;
}

std::coroutine_handle<> OfferedPart::split(Piece piece) noexcept {
  TrialState taken(check.shared.i());
  const std::int64_t share =
      part.splitOff(taken, piece == Piece::kSmallest ? check.trial.smallestSharedPart() : 0);
  if (share == 0) {
    return {};
  }
  return runSplitPart(taken, share, check).release();
}

}  // namespace

DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial, TaskPool& pool,
                        SearchObserver* observer) {
  // Four candidates in five: settled before the trial's state is built, and told of untimed, since
  // a clock read would cost more than the check.
  if (const std::int64_t divisor = trial.settledAtOnce(i); divisor != 0) {
    trial.countTrial(i, divisor);
    if (observer != nullptr) {
      observer->checkSettled(i, divisor);
    }
    co_await chani.sendLast(divisor == i ? i : 0);
    co_return;
  }
  CheckTrial check(i, trial, pool, observer);
  const TrialState& verdict = check.whole.part.state();
  // The first slice runs where the check was started, on the driver's thread: it settles nearly
  // every composite within nanoseconds, far less than a hand-over to another processor costs. The
  // rest runs on a worker, or a slice at a time on the driver's thread between its polls.
  while (!runSlice(check, check.whole, check.notes)) {
    co_await pool.schedule();
  }
  if (!check.shared.split()) {
    trial.countTrial(i, verdict.firstDivisor);
    if (observer != nullptr) {
      observer->sliceEnded(check.notes, verdict, true);
    }
  } else {
    if (observer != nullptr) {
      observer->sliceEnded(check.notes, verdict, false);
      observer->partEnded(check.notes, check.whole.part.share());
    }
    if (co_await check.shared.lastPartEnded()) {
      endSharedTrial(check);
    }
  }
  co_await chani.send(verdict.isPrime() ? i : 0);
  if (observer != nullptr) {
    observer->checkTaken(check.notes);
  }
}

}  // namespace primesearch
