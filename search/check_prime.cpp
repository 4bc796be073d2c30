#include "search/check_prime.hpp"

namespace primesearch {

namespace {

bool observedSlice(const TrialDivision& trial, TrialState& state, SearchObserver& observer,
                   CheckNotes& notes) noexcept {
  observer.sliceStarting(notes);
  const bool finished = trial.advance(state);
  observer.sliceEnded(notes, state, finished);
  return finished;
}

}  // namespace

DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial, TaskPool& pool,
                        SearchObserver* observer) {
  TrialState trialState(i);
  CheckNotes notes;
  // The first slice runs where the check was started, on the driver's thread: it settles nearly
  // every composite within nanoseconds, far less than a hand-over to another processor costs. The
  // rest runs on a worker, or a slice at a time on the driver's thread between its polls.
  if (observer == nullptr) {
    while (!trial.advance(trialState)) {
      co_await pool.schedule();
    }
  } else {
    while (!observedSlice(trial, trialState, *observer, notes)) {
      co_await pool.schedule();
    }
  }
  co_await chani.send(trialState.isPrime() ? i : 0);
  if (observer != nullptr) {
    observer->checkTaken(notes);
  }
}

}  // namespace primesearch
