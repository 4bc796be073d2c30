#include "search/trial_division.hpp"

#include <bit>
#include <cstdint>

#include "search/kernels/kernels.hpp"

namespace primesearch {

namespace {

bool alwaysSupported() { return true; }

// The paths compiled for this processor, best first.
constexpr CheckPath kCheckPaths[] = {
#if defined(PRIMESEARCH_KERNEL_AVX512)
    // Twice AVX2's divisions a second, so twice its smallest part: 2^16 made --limit 2000000 on
    // 15 processors 2.8% slower (40 alternated pairs), splitting nine times as often as AVX2.
    {"avx512", &detail::avx512Supported, &detail::advanceTrialAvx512, &detail::firstDivisorAvx512,
     CheckPath::kSmallestSharedPart * 2},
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

// A thread's place among the counters of every TrialDivision, held while the thread lives: its
// own counter, which it alone writes, so that an add is a plain load and store. A locked add
// waits for every store before it to drain, and the driver counts just after writing a check's
// frame: it took 7% of the driver's time. Threads beyond the leased counters share the last one,
// with a locked add.
class CounterSlot {
 public:
  static constexpr std::size_t kShared = 64;

  CounterSlot() noexcept {
    std::uint64_t free = freeSlots.load(std::memory_order_relaxed);
    while (free != 0) {
      const auto slot = static_cast<std::size_t>(std::countr_zero(free));
      // Acquire: the counts of the slot's last holder are seen before they are added to.
      if (freeSlots.compare_exchange_weak(free, free & ~(std::uint64_t{1} << slot),
                                          std::memory_order_acquire, std::memory_order_relaxed)) {
        slot_ = slot;
        return;
      }
    }
  }
  ~CounterSlot() {
    if (slot_ != kShared) {
      freeSlots.fetch_or(std::uint64_t{1} << slot_, std::memory_order_release);
    }
  }
  CounterSlot(const CounterSlot&) = delete;
  CounterSlot& operator=(const CounterSlot&) = delete;

  std::size_t index() const noexcept { return slot_; }

 private:
  static inline std::atomic<std::uint64_t> freeSlots{~std::uint64_t{0}};
  std::size_t slot_ = kShared;
};

const CounterSlot& counterSlotOfThisThread() noexcept {
  thread_local const CounterSlot slot;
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
  static_assert(CounterSlot::kShared == kLeasedCounters);
  const std::size_t slot = counterSlotOfThisThread().index();
  std::atomic<std::int64_t>& counter = counters_[slot].value;
  if (slot == CounterSlot::kShared) {
    counter.fetch_add(count, std::memory_order_relaxed);
  } else {
    counter.store(counter.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  }
}

std::int64_t TrialDivision::divisions() const noexcept {
  std::int64_t total = 0;
  for (const Counter& counter : counters_) {
    total += counter.value.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace primesearch
