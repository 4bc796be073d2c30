// The NEON check path: the lanes kernel on 128-bit vectors, which every aarch64 processor has
// (Advanced SIMD is part of the architecture), so the whole file is compiled for it as it stands.
// Its 32 vector registers, twice x86-64's 16, hold eight vectors of lanes with their quotients,
// remainders and divisors: 32 lanes, as many as the AVX2 path's, and no spills in the step loop.

#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error "the NEON kernel is built for aarch64 only"
#endif

#define PRIMESEARCH_LANES_TARGET
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using F64x2 = double __attribute__((vector_size(16)));
constexpr std::uint32_t kVectors = 8;
}  // namespace

bool advanceTrialNeon(TrialState& state) noexcept {
  return advanceTrialInLanes<U32x4, F64x2, kVectors, kNeonSliceSteps>(state);
}

std::int64_t firstDivisorNeon(std::int64_t i) noexcept {
  return wholeTrialInLanes<U32x4, F64x2, kVectors, kNeonSliceSteps>(i);
}

std::uint32_t firstDivisorInLanesNeon(std::uint32_t n, std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<U32x4, F64x2, kVectors, kNeonSliceSteps>(n, from);
}

}  // namespace primesearch::detail
