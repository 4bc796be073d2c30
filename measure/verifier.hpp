#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace primesearch::measure {

// What the verification of a search's list found.
struct Verdict {
  std::int64_t expected = 0;    // primes in [2, end)
  std::int64_t missing = 0;     // of those, not in the list
  std::int64_t unexpected = 0;  // entries that are not primes in [2, end)
  std::int64_t repeated = 0;    // entries beyond the first of a value
  // The first few of each, in ascending order.
  std::vector<std::int64_t> firstMissing;
  std::vector<std::int64_t> firstUnexpected;
  std::vector<std::int64_t> firstRepeated;

  bool passed() const noexcept { return missing == 0 && unexpected == 0 && repeated == 0; }
};

// Checks that the entries of `runs` hold every prime in [2, end) exactly once and nothing else,
// with a segmented sieve of Eratosthenes, independent of trial division. Sorts each run in place;
// beyond the list it needs the primes up to the square root of end and one segment of the sieve.
Verdict verifyPrimeList(const std::vector<std::span<std::int64_t>>& runs, std::int64_t end);

// A table of the primes below end, by the same sieve: bit n (word n / 64, bit n % 64) is set when n
// is prime. `stopRequested` is asked at each segment of the sieve (a quarter of a million
// candidates); when it says yes, the table is given up and the result is empty.
std::vector<std::uint64_t> primeBitsBelow(std::int64_t end,
                                          const std::function<bool()>& stopRequested = {});

// The bytes primeBitsBelow(end) takes, to be sure of them before a search.
std::size_t primeBitsBytes(std::int64_t end) noexcept;

}  // namespace primesearch::measure
