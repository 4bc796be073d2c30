// The portable check path: the same kernel on 16-byte vectors, which every x86-64 processor has
// (SSE2), as has every aarch64 processor (Advanced SIMD), and which compilers lower to plain
// integer code on a processor without them.

#define PRIMESEARCH_LANES_TARGET
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using F64x2 = double __attribute__((vector_size(16)));
constexpr std::uint32_t kVectors = 4;
}  // namespace

bool advanceTrialPortable(TrialState& state) noexcept {
  return advanceTrialInLanes<U32x4, F64x2, kVectors, kPortableSliceSteps>(state);
}

std::int64_t firstDivisorPortable(std::int64_t i) noexcept {
  return wholeTrialInLanes<U32x4, F64x2, kVectors, kPortableSliceSteps>(i);
}

std::uint32_t firstDivisorInLanesPortable(std::uint32_t n, std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<U32x4, F64x2, kVectors, kPortableSliceSteps>(n, from);
}

}  // namespace primesearch::detail
