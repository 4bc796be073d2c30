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

// One slice of divisors tried one at a time from state.next, kOneByOneSliceDivisors at most, with
// firstDivisor(i, from, to) giving the first divisor of i in [from, to), or `to`.
template <typename FirstDivisorBetween>
bool advanceOneDivisorAtATime(TrialState& state, FirstDivisorBetween firstDivisor) noexcept {
  const std::int64_t i = state.i;
  const std::int64_t to =
      i - state.next > kOneByOneSliceDivisors ? state.next + kOneByOneSliceDivisors : i;
  const std::int64_t divisor = firstDivisor(i, state.next, to);
  if (divisor != to) {
    state.firstDivisor = divisor;
    return true;
  }
  state.next = to;
  if (to == i) {
    state.firstDivisor = i;
    return true;
  }
  return false;
}

// The reference's own remainders: signed 64-bit.
std::int64_t firstDivisorBetween64(std::int64_t i, std::int64_t from, std::int64_t to) noexcept {
  for (std::int64_t divisor = from; divisor < to; ++divisor) {
    if (i % divisor == 0) {
      return divisor;
    }
  }
  return to;
}

}  // namespace

bool advanceOneByOne(TrialState& state) noexcept {
  return advanceOneDivisorAtATime(
      state, [](std::int64_t i, std::int64_t from, std::int64_t to) -> std::int64_t {
        if (i >= kLaneCandidateLimit) {
          return firstDivisorBetween64(i, from, to);
        }
        // 32-bit remainders are exact here and several times cheaper than 64-bit ones.
        return firstDivisorBetween(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(from),
                                   static_cast<std::uint32_t>(to));
      });
}

bool advanceTrialScalar(TrialState& state) noexcept {
  return advanceOneDivisorAtATime(state, &firstDivisorBetween64);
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
    CheckPath{"avx2", &avx2Supported, &detail::advanceTrialAvx2, &detail::firstDivisorAvx2},
    CheckPath{"portable", &alwaysSupported, &detail::advanceTrialPortable,
              &detail::firstDivisorPortable},
    CheckPath{"scalar", &alwaysSupported, &detail::advanceTrialScalar, &firstDivisorScalar},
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
