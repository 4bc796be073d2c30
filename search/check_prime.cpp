#include "search/check_prime.hpp"

namespace primesearch {

DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial,
                        TaskPool& pool) {
  TrialState trialState(i);
  // The first slice runs where the check was started, on the driver's thread: it settles nearly
  // every composite within nanoseconds, far less than a hand-over to another processor costs. The
  // rest runs on a worker, or a slice at a time on the driver's thread between its polls.
  while (!trial.advance(trialState)) {
    co_await pool.schedule();
  }
  co_await chani.send(trialState.isPrime() ? i : 0);
}

}  // namespace primesearch
