// The NEON check path: the lanes kernel on 128-bit vectors, which every aarch64 processor has
// (Advanced SIMD is part of the architecture), so the whole file is compiled for it as it stands.
// Six vectors of four lanes: with their quotients, remainders and divisors, the step's temporaries
// and the smallest remainders they take 27 of the 32 vector registers, so the step loop keeps all
// of it in registers (eight vectors spill two divisors to the stack with g++ 12). Each step is a
// chain of three dependent operations per vector; six vectors give the widest current cores (four
// vector pipes) more independent work per step than they can issue.
#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error "the NEON kernel is built for aarch64 only"
#endif

#define PRIMESEARCH_LANES_TARGET
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using Shape = LaneShape<U32x4, 6, 6, kNeonSliceSteps>;
}  // namespace

bool advanceTrialNeon(TrialState& state) noexcept { return advanceTrialInLanes<Shape>(state); }

std::int64_t firstDivisorNeon(std::int64_t i) noexcept { return wholeTrialInLanes<Shape>(i); }

std::uint32_t firstDivisorInLanesNeon(std::uint32_t n, std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<Shape>(n, from);
}

}  // namespace primesearch::detail
