#include "search/trial_division.hpp"

#include <cmath>

#include "search/trial_division_detail.hpp"

namespace primesearch {

std::int64_t firstDivisorScalar(std::int64_t i) noexcept {
  for (std::int64_t divisor = 2; divisor < i; ++divisor) {
    if (i % divisor == 0) {
      return divisor;
    }
  }
  return i;
}

namespace detail {

std::uint32_t firstDivisorBetween(std::uint32_t n, std::uint32_t from, std::uint32_t to) noexcept {
  for (std::uint32_t divisor = from; divisor < to; ++divisor) {
    if (n % divisor == 0) {
      return divisor;
    }
  }
  return to;
}

std::uint32_t laneStepStart(std::uint32_t n) noexcept {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) {
    --root;
  }
  while ((root + 1) * (root + 1) <= n) {
    ++root;
  }
  return static_cast<std::uint32_t>(root + 1);
}

namespace {

using FirstDivisorInLanesFn = std::uint32_t (*)(std::uint32_t n, std::uint32_t from);
using FirstDivisorByDivisionFn = std::uint32_t (*)(std::uint32_t n, std::uint32_t to);

// Divisors below laneStepStart(n), where the lanes' stepping is not exact, are tested by division.
// Every composite has a divisor there, so the stepping lanes only ever run on primes.
std::int64_t firstDivisorByLanes(std::int64_t i, FirstDivisorByDivisionFn byDivision,
                                 FirstDivisorInLanesFn inLanes) noexcept {
  if (i >= kLaneCandidateLimit) {
    return firstDivisorScalar(i);
  }
  const auto n = static_cast<std::uint32_t>(i);
  const std::uint32_t lanesFrom = laneStepStart(n);
  if (lanesFrom >= n) {
    return firstDivisorBetween(n, 2, n);
  }
  const std::uint32_t below = byDivision(n, lanesFrom);
  return below != lanesFrom ? below : inLanes(n, lanesFrom);
}

}  // namespace

std::int64_t firstDivisorPortable(std::int64_t i) noexcept {
  return firstDivisorByLanes(i, &firstDivisorByDivisionPortable, &firstDivisorInLanesPortable);
}

std::int64_t firstDivisorAvx2(std::int64_t i) noexcept {
  return firstDivisorByLanes(i, &firstDivisorByDivisionAvx2, &firstDivisorInLanesAvx2);
}

}  // namespace detail

namespace {

bool alwaysSupported() { return true; }

bool avx2Supported() {
#if defined(__x86_64__) || defined(__i386__)
  // Also checks that the operating system saves the vector registers.
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

constexpr std::array kCheckPaths{
    CheckPath{"avx2", &avx2Supported, &detail::firstDivisorAvx2},
    CheckPath{"portable", &alwaysSupported, &detail::firstDivisorPortable},
    CheckPath{"scalar", &alwaysSupported, &firstDivisorScalar},
};

std::size_t counterSlotOfThisThread() noexcept {
  static std::atomic<std::size_t> nextSlot{0};
  thread_local const std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

std::span<const CheckPath> checkPaths() noexcept { return kCheckPaths; }

const CheckPath& bestCheckPath() noexcept {
  static const CheckPath& best = []() -> const CheckPath& {
    for (const CheckPath& path : kCheckPaths) {
      if (path.isSupported()) {
        return path;
      }
    }
    return kCheckPaths.back();
  }();
  return best;
}

const CheckPath* findCheckPath(std::string_view name) noexcept {
  for (const CheckPath& path : kCheckPaths) {
    if (path.name == name) {
      return &path;
    }
  }
  return nullptr;
}

void TrialDivision::countDivisions(std::int64_t count) const noexcept {
  // Threads beyond the slot count share slots; the add stays exact, it only loses its cache line.
  counters_[counterSlotOfThisThread() % kCounterSlots].value.fetch_add(count,
                                                                       std::memory_order_relaxed);
}

std::int64_t TrialDivision::divisions() const noexcept {
  std::int64_t total = 0;
  for (const Counter& counter : counters_) {
    total += counter.value.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace primesearch
