// The AVX2 check path. Only the kernel's functions are compiled for AVX2 (by attribute, not by a
// flag for the whole file), so nothing here that the compiler shares with other files, such as an
// inline function of the standard library, can carry AVX2 instructions onto a processor without it.

#if !defined(__x86_64__)
#error "the AVX2 kernel is built for x86-64 only"
#endif

#define PRIMESEARCH_LANES_TARGET __attribute__((target("avx2")))
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using F64x4 = double __attribute__((vector_size(32)));
constexpr std::uint32_t kVectors = 4;
}  // namespace

bool avx2Supported() {
  // Also checks that the operating system saves the vector registers.
  return __builtin_cpu_supports("avx2");
}

PRIMESEARCH_LANES_TARGET bool advanceTrialAvx2(TrialState& state) noexcept {
  return advanceTrialInLanes<U32x8, F64x4, kVectors, kAvx2SliceSteps>(state);
}

PRIMESEARCH_LANES_TARGET std::int64_t firstDivisorAvx2(std::int64_t i) noexcept {
  return wholeTrialInLanes<U32x8, F64x4, kVectors, kAvx2SliceSteps>(i);
}

PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorInLanesAvx2(std::uint32_t n,
                                                               std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<U32x8, F64x4, kVectors, kAvx2SliceSteps>(n, from);
}

}  // namespace primesearch::detail
