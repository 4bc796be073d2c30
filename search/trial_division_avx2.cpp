// The AVX2 check path. Only the kernel's functions are compiled for AVX2 (by attribute, not by a
// flag for the whole file), so nothing here that the compiler shares with other files, such as an
// inline function of the standard library, can carry AVX2 instructions onto a processor without it.

#define PRIMESEARCH_LANES_TARGET __attribute__((target("avx2")))
#include "search/trial_division_lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using F64x4 = double __attribute__((vector_size(32)));
}  // namespace

PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorInLanesAvx2(std::uint32_t n,
                                                               std::uint32_t from) noexcept {
  return firstDivisorInLanes<U32x8, 4>(n, from);
}

PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorByDivisionAvx2(std::uint32_t n,
                                                                  std::uint32_t to) noexcept {
  return firstDivisorByDivision<F64x4, 4>(n, to);
}

}  // namespace primesearch::detail
