#include "search/search.hpp"

#include <optional>

#include "concurrency/backoff.hpp"
#include "concurrency/channel.hpp"
#include "search/check_prime.hpp"
#include "search/prime_list.hpp"

namespace primesearch {

SearchTotals searchPrimes(const SearchSettings& settings, const TrialDivision& trial,
                          TaskPool& pool, OutputWriter& out, PollGapMeter* pollGaps) {
  PrimeList primeList(settings.reservedEntries);
  std::int64_t sentCount = 0;
  std::int64_t recvCount = 0;
  // Every check has been taken by the time the search returns, so no task refers to the channel
  // when it goes.
  Channel chani(static_cast<std::size_t>(settings.taskLimit));

  // Takes every result that is ready now; `i` is the candidate the driver stands at. Returns
  // whether it took any.
  auto drain = [&](std::int64_t i) {
    bool tookAny = false;
    bool emptyChannel = false;
    while (!emptyChannel) {
      if (pollGaps != nullptr) {
        pollGaps->polled();
      }
      if (const std::optional<std::int64_t> tempi = chani.tryReceive()) {
        ++recvCount;
        tookAny = true;
        if (*tempi != 0) {
          primeList.push_back(*tempi);
          if (static_cast<std::int64_t>(primeList.size()) % settings.progressInterval == 0) {
            writeProgressLine(out, i);
          }
        }
      } else {
        emptyChannel = true;
      }
    }
    return tookAny;
  };

  // With nothing to take and nothing queued, every check outstanding is on a worker; the driver
  // lets them have the processor only where they might be waiting for it.
  Backoff backoff(pool.sharesProcessors());
  auto drainOrWork = [&](std::int64_t i) {
    if (drain(i) || pool.runQueuedTask()) {
      backoff.reset();
    } else {
      backoff.relax();
    }
  };

  std::int64_t i = 2;
  while (i < settings.limit) {
    if (sentCount - recvCount < settings.taskLimit) {
      ++sentCount;
      checkPrime(i, chani, trial, pool).start();
      ++i;
    } else {
      drainOrWork(i);
    }
  }
  while (recvCount < sentCount) {
    drainOrWork(i);
  }

  writeListLine(out, primeList.runs());
  return {.candidates = sentCount, .primes = static_cast<std::int64_t>(primeList.size())};
}

}  // namespace primesearch
