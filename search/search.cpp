#include "search/search.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "concurrency/backoff.hpp"
#include "concurrency/channel.hpp"
#include "search/check_prime.hpp"
#include "search/prime_list.hpp"

namespace primesearch {

SearchTotals searchPrimes(const SearchSettings& settings, const TrialDivision& trial,
                          TaskPool& pool, OutputWriter& out, SearchObserver* observer,
                          PrimeList* primesBefore) {
  PrimeList primeList =
      primesBefore != nullptr ? std::move(*primesBefore) : PrimeList(settings.reservedEntries);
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
    if (observer != nullptr) {
      observer->drainStarted(i, primeList.size());
    }
    while (!emptyChannel) {
      if (const std::optional<std::int64_t> tempi = chani.tryReceive()) {
        if (observer != nullptr) {
          observer->taken(*tempi, i);
        }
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

  // Fewer checks than threads (a machine of more than 20 processors, a lower task limit) leave
  // threads with nothing to do but share the trials of others, and the sharing below is for them.
  // With as many checks as threads or more, every thread is handed a check of its own within
  // microseconds, and the search runs as it did before trials were shared this eagerly: each
  // change below, made there too, slowed it.
  const auto threads = static_cast<std::int64_t>(pool.workerCount()) + 1;
  const bool fewerChecksThanThreads = settings.taskLimit < threads;

  // A worker that runs out of work with fewer checks than threads shares another's trial at once:
  // a trial shared a few microseconds late is a few microseconds of every idle processor lost.
  // Otherwise it waits out the gap in which the next check is handed out: one that split off half
  // of another's trial meanwhile would leave that check waiting in the queue (splitting at once
  // made --limit 1000000 on 15 processors 7 to 10% slower).
  constexpr auto kHandOutGap = std::chrono::microseconds(5);
  pool.setWaitBeforeSplitting(fewerChecksThanThreads ? std::chrono::nanoseconds(0) : kHandOutGap);

  // With fewer checks than threads, a check queued while a worker looks for work is left to it
  // (helpWithQueuedTask()), which shares it; otherwise the driver runs a slice of it at once
  // (leaving it made --limit 3000000 on 2 processors some 5% slower). With fewer checks than
  // threads, a driver that has found nothing to do for a few polls in a row also takes small
  // pieces of the trials that workers share: only then, since a look at the offers reads lines
  // that the workers write, and a driver that hands out checks as fast as they are taken must not
  // be slowed by it. With nothing to take, nothing queued for it and nothing offered, every check
  // outstanding is on a worker; the driver lets them have the processor only where they might be
  // waiting for it.
  constexpr int kIdlePollsBeforeSharing = 16;
  int idlePolls = 0;
  Backoff backoff(pool.sharesProcessors());
  auto drainOrWork = [&](std::int64_t i) {
    if (drain(i) || (fewerChecksThanThreads ? pool.helpWithQueuedTask() : pool.runQueuedTask())) {
      idlePolls = 0;
      backoff.reset();
    } else if (fewerChecksThanThreads && idlePolls >= kIdlePollsBeforeSharing &&
               pool.runOfferedWork()) {
      backoff.reset();
    } else {
      ++idlePolls;
      backoff.relax();
    }
  };

  // The candidates this search takes: all of them, or every shares-th block of them.
  const bool dealt = settings.blockSize > 0 && settings.shares > 1;
  const std::int64_t skipped = dealt ? (settings.shares - 1) * settings.blockSize : 0;
  std::int64_t i = dealt ? settings.first + settings.share * settings.blockSize : settings.first;
  std::int64_t blockEnd = dealt ? i + settings.blockSize : std::numeric_limits<std::int64_t>::max();
  auto stopRequested = [observer] { return observer != nullptr && observer->stopRequested(); };
  bool suspended = false;
  while (i < settings.limit) {
    if (stopRequested()) {
      while (recvCount < sentCount) {
        drainOrWork(i);
      }
      const AfterPause next = observer->paused({.next = i, .primes = primeList});
      if (next == AfterPause::kGoOn) {
        continue;
      }
      suspended = next == AfterPause::kSuspend;
      break;
    }
    if (sentCount - recvCount < settings.taskLimit) {
      ++sentCount;
      checkPrime(i, chani, trial, pool, observer).start();
      if (++i == blockEnd) {
        i += skipped;
        blockEnd = i + settings.blockSize;
      }
    } else {
      drainOrWork(i);
    }
  }
  // A search that takes every shares-th block may have skipped past the limit.
  i = std::min(i, settings.limit);
  while (recvCount < sentCount) {
    drainOrWork(i);
  }

  if (!suspended) {
    writeListLine(out, primeList.runs());
  }
  const SearchTotals totals{.candidates = sentCount,
                            .primes = static_cast<std::int64_t>(primeList.size()),
                            .reached = i,
                            .suspended = suspended};
  if (observer != nullptr) {
    observer->searchEnded(std::move(primeList));
  }
  return totals;
}

}  // namespace primesearch
