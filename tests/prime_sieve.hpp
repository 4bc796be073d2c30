#pragma once

// The tests' oracle: the sieve of Eratosthenes, which knows nothing of trial division.

#include <cstdint>
#include <vector>

namespace primesearch::testing {

class PrimeSieve {
 public:
  // Sieves 0 .. limit - 1.
  explicit PrimeSieve(std::int64_t limit) : smallestFactor_(static_cast<std::size_t>(limit), 0) {
    for (std::int64_t n = 2; n < limit; ++n) {
      if (smallestFactor_[index(n)] != 0) {
        continue;
      }
      primes_.push_back(n);
      for (std::int64_t multiple = n; multiple < limit; multiple += n) {
        if (smallestFactor_[index(multiple)] == 0) {
          smallestFactor_[index(multiple)] = static_cast<std::uint32_t>(n);
        }
      }
    }
  }

  const std::vector<std::int64_t>& primes() const { return primes_; }

  // The smallest prime factor of 2 <= n < limit; n itself when n is prime.
  std::int64_t smallestPrimeFactor(std::int64_t n) const { return smallestFactor_[index(n)]; }

  // The same for any 2 <= n < limit * limit, from the sieved primes.
  std::int64_t smallestPrimeFactorOfLarge(std::int64_t n) const {
    for (const std::int64_t prime : primes_) {
      if (prime * prime > n) {
        break;
      }
      if (n % prime == 0) {
        return prime;
      }
    }
    return n;
  }

  // The divisions trial division makes over the candidates 2 .. end - 1 (end <= limit): a prime p
  // costs p - 2, a composite its smallest prime factor - 1.
  std::int64_t divisionsBelow(std::int64_t end) const {
    std::int64_t total = 0;
    for (std::int64_t n = 2; n < end; ++n) {
      const std::int64_t factor = smallestPrimeFactor(n);
      total += factor == n ? n - 2 : factor - 1;
    }
    return total;
  }

 private:
  static std::size_t index(std::int64_t n) { return static_cast<std::size_t>(n); }

  std::vector<std::uint32_t> smallestFactor_;
  std::vector<std::int64_t> primes_;
};

}  // namespace primesearch::testing
