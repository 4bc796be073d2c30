#include "search/check_prime.hpp"

namespace primesearch {

DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial, TaskPool& pool,
                        SearchRecorder* recorder) {
  TrialState trialState(i);
  CheckRecording recording(recorder);
  // The first slice runs where the check was started, on the driver's thread: it settles nearly
  // every composite within nanoseconds, far less than a hand-over to another processor costs. The
  // rest runs on a worker, or a slice at a time on the driver's thread between its polls.
  while (!recording.slice(trial, trialState)) {
    co_await pool.schedule();
  }
  co_await chani.send(trialState.isPrime() ? i : 0);
  recording.taken();
}

}  // namespace primesearch
