#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace primesearch::measure {

// A check's verdict that disagreed with the table of primes it was checked against.
struct CheckError {
  std::int64_t candidate;
  bool expected;  // prime
  bool given;
  std::size_t thread;  // TaskPool::threadNumber() of the thread that finished the trial
  int processor;       // where that thread ran at that moment
};

// The soak's check of every check's verdict, as its trial finishes, against a table of the primes
// below the limit: bit n of `primeBits` (word n / 64, bit n % 64) is set when n is prime. Called
// from every thread that runs checks. With stopOnError, the first disagreement sets `stop`.
class CheckAudit {
 public:
  CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError,
             std::atomic<bool>& stop) noexcept
      : primeBits_(primeBits), stopOnError_(stopOnError), stop_(stop) {}
  CheckAudit(const CheckAudit&) = delete;
  CheckAudit& operator=(const CheckAudit&) = delete;

  void checkFinished(std::int64_t i, bool isPrime, std::size_t thread) noexcept {
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    if (expected != isPrime) {
      recordError(i, expected, isPrime, thread);
    }
  }

  std::vector<CheckError> errors() const {
    const std::lock_guard lock(errorsMutex_);
    return errors_;
  }

 private:
  void recordError(std::int64_t i, bool expected, bool given, std::size_t thread) noexcept;

  std::span<const std::uint64_t> primeBits_;
  bool stopOnError_;
  std::atomic<bool>& stop_;
  mutable std::mutex errorsMutex_;
  std::vector<CheckError> errors_;
};

}  // namespace primesearch::measure
