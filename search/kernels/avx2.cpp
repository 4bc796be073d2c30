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
using Shape = LaneShape<U32x8, 4, 4, kAvx2SliceSteps>;
}  // namespace

bool avx2Supported() {
  // Also checks that the operating system saves the vector registers.
  return __builtin_cpu_supports("avx2");
}

PRIMESEARCH_LANES_TARGET bool advanceTrialAvx2(TrialState& state) noexcept {
  return advanceTrialInLanes<Shape>(state);
}

PRIMESEARCH_LANES_TARGET std::int64_t firstDivisorAvx2(std::int64_t i) noexcept {
  return wholeTrialInLanes<Shape>(i);
}

PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorInLanesAvx2(std::uint32_t n,
                                                               std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<Shape>(n, from);
}

}  // namespace primesearch::detail
