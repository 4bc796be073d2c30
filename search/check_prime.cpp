#include "search/check_prime.hpp"

namespace primesearch {

DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial) {
  co_await chani.send(trial.isPrime(i) ? i : 0);
}

}  // namespace primesearch
