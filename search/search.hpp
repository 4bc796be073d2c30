#pragma once

#include <cstddef>
#include <cstdint>

#include "concurrency/task_pool.hpp"
#include "search/output.hpp"
#include "search/prime_list.hpp"
#include "search/search_observer.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

struct SearchSettings {
  std::int64_t limit;             // the candidates are 2 up to, not including, limit
  std::int64_t taskLimit;         // most checks outstanding at once
  std::int64_t progressInterval;  // a progress line each time the list's length becomes a multiple
  std::size_t reservedEntries;    // room the list starts with
  // When several searches share the range (one per process of a cluster): the candidates from 2
  // in blocks of blockSize, dealt in turn to `shares` searches; this one takes the blocks whose
  // number modulo shares is `share`. A blockSize of 0 takes every candidate.
  std::int64_t blockSize = 0;
  std::int64_t shares = 1;
  std::int64_t share = 0;
  // The first candidate, and the first of the first block when dealt: 2, or where a resumed
  // search goes on.
  std::int64_t first = 2;
};

inline constexpr std::int64_t THREADCOUNT = 20;

// The search that primesearch runs.
inline constexpr SearchSettings kStandardSearch{
    .limit = 50'000'000,
    .taskLimit = THREADCOUNT,
    .progressInterval = 10'000,
    .reservedEntries = 4000,
};

struct SearchTotals {
  std::int64_t candidates;  // handed out
  std::int64_t primes;
  std::int64_t reached;    // the candidate the driver stood at when it stopped handing out
  bool suspended = false;  // an observer ended it after a pause, without the list line
};

// Hands every candidate, in ascending order, to a check task (checkPrime), with never more than
// settings.taskLimit checks outstanding, that is started and not yet taken. At the limit it takes,
// without waiting, every result that is ready and keeps the primes in order of receipt; each time
// their number becomes a multiple of settings.progressInterval it writes a progress line with the
// candidate it stands at. After the last candidate it goes on taking results until every check's
// has been taken, then writes the list line.
//
// It never blocks or sleeps: when no result is ready it runs a slice of a queued check on its own
// thread, and polls again after it; with none queued it polls without pause.
//
// An observer, when given, sees the drains and the checks, may pause the hand-out to look at the
// driver's state or stop it early (then `reached` is below the limit and the list holds the primes
// below it), and is given the list.
//
// A search that resumes a saved one starts at settings.first with `primesBefore`, the primes taken
// below it, in its list: its progress lines and list line are those that the search it resumes
// would have written from there on.
SearchTotals searchPrimes(const SearchSettings& settings, const TrialDivision& trial,
                          TaskPool& pool, OutputWriter& out, SearchObserver* observer = nullptr,
                          PrimeList* primesBefore = nullptr);

}  // namespace primesearch
