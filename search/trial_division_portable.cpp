// The portable check path: the same kernel on 16-byte vectors, which every x86-64 processor has
// (SSE2) and which compilers lower to plain integer code elsewhere.

#define PRIMESEARCH_LANES_TARGET
#include "search/trial_division_lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using F64x2 = double __attribute__((vector_size(16)));
}  // namespace

std::uint32_t firstDivisorInLanesPortable(std::uint32_t n, std::uint32_t from) noexcept {
  return firstDivisorInLanes<U32x4, 4>(n, from);
}

std::uint32_t firstDivisorByDivisionPortable(std::uint32_t n, std::uint32_t to) noexcept {
  return firstDivisorByDivision<F64x2, 4>(n, to);
}

}  // namespace primesearch::detail
