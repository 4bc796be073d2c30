// The portable check path: the same kernel on 16-byte vectors, which every x86-64 processor has
// (SSE2), as has every aarch64 processor (Advanced SIMD), and which compilers lower to plain
// integer code on a processor without them.

#define PRIMESEARCH_LANES_TARGET
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using Shape = LaneShape<U32x4, 4, 4, kPortableSliceSteps>;
}  // namespace

bool advanceTrialPortable(TrialState& state) noexcept { return advanceTrialInLanes<Shape>(state); }

std::int64_t firstDivisorPortable(std::int64_t i) noexcept { return wholeTrialInLanes<Shape>(i); }

std::uint32_t firstDivisorInLanesPortable(std::uint32_t n, std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<Shape>(n, from);
}

}  // namespace primesearch::detail
