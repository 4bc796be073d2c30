/*
 * Checks a list of claimed primes against a sieve and counts the differences. SegmentedSieve
 * yields primes in ascending order, one window at a time. verifyPrimeList merges the sorted runs
 * into a second ascending stream and walks the two side by side, so that comparing their heads
 * tells a match from a fault. primeBitsBelow drains the same sieve into a bit table, sized by
 * primeBitsBytes.
 */
#include "measure/verifier.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace primesearch::measure {

namespace {

constexpr std::size_t kExamples = 5;
constexpr std::int64_t kSegment = std::int64_t{1} << 18;

// The primes up to `last`, by the plain sieve.
std::vector<std::int64_t> primesUpTo(std::int64_t last) {
  std::vector<bool> composite(static_cast<std::size_t>(last + 1), false);
  std::vector<std::int64_t> primes;
  for (std::int64_t n = 2; n <= last; ++n) {
    if (composite[static_cast<std::size_t>(n)]) {
      continue;
    }
    primes.push_back(n);
    // Smaller multiples of n have a smaller prime factor and are already marked.
    for (std::int64_t multiple = n * n; multiple <= last; multiple += n) {
      composite[static_cast<std::size_t>(multiple)] = true;
    }
  }
  return primes;
}

// The primes of [2, end) in ascending order, a segment at a time.
class SegmentedSieve {
 public:
  // The 1 added to the root makes up for its rounding down; a base prime too many does no harm, as
  // sieveSegment stops at squares past its window. Starting at 2 keeps 0 and 1 from being
  // candidates.
  explicit SegmentedSieve(std::int64_t end)
      : end_(end),
        basePrimes_(primesUpTo(static_cast<std::int64_t>(std::sqrt(static_cast<double>(end))) + 1)),
        composite_(static_cast<std::size_t>(kSegment)) {
    sieveSegment(2);
  }

  // The next prime, or end when there is none.
  std::int64_t next() {
    for (;;) {
      while (position_ < segmentEnd_) {
        const std::int64_t candidate = position_++;
        if (!composite_[static_cast<std::size_t>(candidate - segmentStart_)]) {
          return candidate;
        }
      }
      // position_ stays at the end from here on, so further calls return end_ again.
      if (segmentEnd_ >= end_) {
        return end_;
      }
      sieveSegment(segmentEnd_);
    }
  }

 private:
  void sieveSegment(std::int64_t start) {
    segmentStart_ = start;
    segmentEnd_ = std::min(end_, start + kSegment);
    position_ = start;
    std::fill(composite_.begin(), composite_.end(), false);
    for (const std::int64_t prime : basePrimes_) {
      if (prime * prime >= segmentEnd_) {
        break;
      }
      // The first multiple at or after start, but not below the square, so that a base prime
      // inside the window is not marked itself. For start 262146 and prime 5 it is 262150.
      std::int64_t multiple = std::max(prime * prime, (start + prime - 1) / prime * prime);
      for (; multiple < segmentEnd_; multiple += prime) {
        composite_[static_cast<std::size_t>(multiple - start)] = true;
      }
    }
  }

  std::int64_t end_;
  std::vector<std::int64_t> basePrimes_;
  std::vector<bool> composite_;
  std::int64_t segmentStart_ = 0;
  std::int64_t segmentEnd_ = 0;
  std::int64_t position_ = 0;
};

// Counting goes on after the examples are full.
void note(std::int64_t& count, std::vector<std::int64_t>& examples, std::int64_t value) {
  ++count;
  if (examples.size() < kExamples) {
    examples.push_back(value);
  }
}

}  // namespace

Verdict verifyPrimeList(const std::vector<std::span<std::int64_t>>& runs, std::int64_t end) {
  for (const std::span<std::int64_t> run : runs) {
    std::sort(run.begin(), run.end());
  }
  // The runs are merged on the fly: each step takes the smallest head.
  std::vector<std::size_t> heads(runs.size(), 0);
  auto nextEntry = [&]() -> std::int64_t {
    std::size_t best = runs.size();
    for (std::size_t run = 0; run < runs.size(); ++run) {
      // Equal heads come out one after the other, from the earlier run first, which is what lets a
      // repeat be found by comparing with the previous entry alone.
      if (heads[run] < runs[run].size() &&
          (best == runs.size() || runs[run][heads[run]] < runs[best][heads[best]])) {
        best = run;
      }
    }
    return best == runs.size() ? std::numeric_limits<std::int64_t>::max()
                               : runs[best][heads[best]++];
  };
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  Verdict verdict;
  SegmentedSieve sieve(std::max<std::int64_t>(end, 2));
  // With end at 2 or less no prime is expected, and each distinct entry counts as unexpected.
  std::int64_t prime = end > 2 ? sieve.next() : end;
  std::int64_t entry = nextEntry();
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  while (entry != kNone || prime < end) {
    // Repeats are tested first because the sieve has already moved past a matched prime, so a
    // second copy would otherwise count as unexpected. For 2, 3, 3, 9 and end 8, the second 3 is
    // repeated, 5 and 7 are missing and 9 is unexpected.
    if (entry != kNone && entry == previous) {
      note(verdict.repeated, verdict.firstRepeated, entry);
      entry = nextEntry();
    } else if (prime < end && (entry == kNone || prime < entry)) {
      note(verdict.missing, verdict.firstMissing, prime);
      ++verdict.expected;
      prime = sieve.next();
    } else if (prime < end && entry == prime) {
      ++verdict.expected;
      previous = entry;
      prime = sieve.next();
      entry = nextEntry();
    } else {
      note(verdict.unexpected, verdict.firstUnexpected, entry);
      previous = entry;
      entry = nextEntry();
    }
  }
  return verdict;
}

std::vector<std::uint64_t> primeBitsBelow(std::int64_t end,
                                          const std::function<bool()>& stopRequested) {
  std::vector<std::uint64_t> bits(primeBitsBytes(end) / sizeof(std::uint64_t), 0);
  // This table has a word of zeros, so an empty result still means that the caller stopped the
  // work.
  if (end <= 2) {
    return bits;
  }
  SegmentedSieve sieve(end);
  std::int64_t nextLook = 0;
  for (std::int64_t prime = sieve.next(); prime < end; prime = sieve.next()) {
    if (prime >= nextLook) {
      if (stopRequested && stopRequested()) {
        return {};
      }
      nextLook = prime + kSegment;
    }
    const auto n = static_cast<std::uint64_t>(prime);
    // For example, 67 sets bit 3 of word 1.
    bits[n / 64] |= std::uint64_t{1} << (n % 64);
  }
  return bits;
}

std::size_t primeBitsBytes(std::int64_t end) noexcept {
  // The extra word covers a partial last one and keeps the size above zero: end 0 takes 1 word,
  // end 65 takes 2. A negative end counts as 0.
  return (static_cast<std::size_t>(std::max<std::int64_t>(end, 0)) / 64 + 1) *
         sizeof(std::uint64_t);
}

}  // namespace primesearch::measure
