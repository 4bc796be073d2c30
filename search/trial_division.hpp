#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace primesearch {

// Finds the first divisor of a candidate i >= 2 by trial division: tests every divisor from 2 to
// i - 1 in ascending order and stops at the first that divides i. Returns that divisor, or i itself
// when none does (i is prime).
using FirstDivisorFn = std::int64_t (*)(std::int64_t i);

// The reference trial: one signed 64-bit remainder per divisor. Every faster path must agree with
// it.
std::int64_t firstDivisorScalar(std::int64_t i) noexcept;

// The divisions the trial makes on i before it stops at firstDivisor: a prime p costs p - 2, a
// composite its smallest prime factor - 1.
constexpr std::int64_t divisionsMade(std::int64_t i, std::int64_t firstDivisor) noexcept {
  return firstDivisor == i ? i - 2 : firstDivisor - 1;
}

// One way of computing the trial, for the processors that have what it needs.
struct CheckPath {
  std::string_view name;
  bool (*isSupported)();
  FirstDivisorFn firstDivisor;
};

// Every check path, best first; "scalar" is the reference and runs everywhere.
std::span<const CheckPath> checkPaths() noexcept;
// The first path this processor supports, chosen once.
const CheckPath& bestCheckPath() noexcept;
// The path of that name, or nullptr.
const CheckPath* findCheckPath(std::string_view name) noexcept;

// Trial division on one path, counting the divisions made by every caller on every thread. Counting
// costs one uncontended add per candidate: each thread adds to a counter on a cache line of its
// own.
class TrialDivision {
 public:
  explicit TrialDivision(FirstDivisorFn firstDivisor) noexcept : firstDivisor_(firstDivisor) {}
  TrialDivision(const TrialDivision&) = delete;
  TrialDivision& operator=(const TrialDivision&) = delete;

  bool isPrime(std::int64_t i) const noexcept {
    const std::int64_t divisor = firstDivisor_(i);
    countDivisions(divisionsMade(i, divisor));
    return divisor == i;
  }

  // All divisions counted so far; exact once the callers' isPrime calls have returned.
  std::int64_t divisions() const noexcept;

 private:
  static constexpr std::size_t kCounterSlots = 64;
  struct alignas(64) Counter {
    std::atomic<std::int64_t> value{0};
  };

  void countDivisions(std::int64_t count) const noexcept;

  FirstDivisorFn firstDivisor_;
  mutable std::array<Counter, kCounterSlots> counters_{};
};

}  // namespace primesearch
