#include "search/trial_division.hpp"

#include "search/kernels/kernels.hpp"

namespace primesearch {

namespace {

bool alwaysSupported() { return true; }

// The paths compiled for this processor, best first.
constexpr CheckPath kCheckPaths[] = {
#if defined(PRIMESEARCH_KERNEL_AVX512)
    {"avx512", &detail::avx512Supported, &detail::advanceTrialAvx512, &detail::firstDivisorAvx512},
#endif
#if defined(PRIMESEARCH_KERNEL_AVX2)
    {"avx2", &detail::avx2Supported, &detail::advanceTrialAvx2, &detail::firstDivisorAvx2},
#endif
#if defined(PRIMESEARCH_KERNEL_NEON)
    {"neon", &alwaysSupported, &detail::advanceTrialNeon, &detail::firstDivisorNeon},
#endif
    {"portable", &alwaysSupported, &detail::advanceTrialPortable, &detail::firstDivisorPortable},
    {"scalar", &alwaysSupported, &detail::advanceTrialScalar, &firstDivisorScalar},
};

std::size_t counterSlotOfThisThread() noexcept {
  static std::atomic<std::size_t> nextSlot{0};
  thread_local const std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

std::span<const CheckPath> checkPaths() noexcept { return kCheckPaths; }

const CheckPath& firstSupportedPath(std::span<const CheckPath> paths) noexcept {
  for (const CheckPath& path : paths) {
    if (path.isSupported()) {
      return path;
    }
  }
  return paths.back();
}

const CheckPath& bestCheckPath() noexcept {
  static const CheckPath& best = firstSupportedPath(kCheckPaths);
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

std::int64_t divisorsPassed(const TrialState& state) noexcept {
  if (state.stage == detail::kStageStartLanes || state.stage == detail::kStageLaneSteps) {
    // Every lane has tested `step` divisors of its stretch.
    return state.lanesFrom - 2 + std::int64_t{state.lanes} * state.step;
  }
  return state.next - 2;
}

std::int64_t divisorsPassedBefore(const TrialState& state, std::int64_t divisor) noexcept {
  const std::int64_t lanesEnd =
      std::int64_t{state.lanesFrom} + std::int64_t{state.lanes} * state.stretch;
  if (state.lanes != 0 && state.stretch != 0 && divisor >= state.lanesFrom && divisor < lanesEnd) {
    const std::int64_t stepsBefore = (divisor - state.lanesFrom) % state.stretch;
    return state.lanesFrom - 2 + std::int64_t{state.lanes} * stepsBefore;
  }
  return divisor - 2;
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
