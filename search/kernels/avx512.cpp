// The AVX-512 check path: the lanes kernel on 64-byte vectors, sixteen 32-bit lanes each. As in
// the AVX2 file, only the kernel's functions are compiled for the instruction set (by attribute),
// so that nothing the compiler shares with other files can carry AVX-512 instructions onto a
// processor without it.
//
// The shape was chosen with bench/lane_shape_bench on one core of an AMD EPYC (Zen 5), g++ 12:
// - Lanes stepped side by side, whole trials of the prime 49,999,991 (divisions a second): 2 x 16
//   1.6e10, 4 x 16 2.7e10, 6 x 16 3.06e10, 8 x 16 3.08e10; the AVX2 path's 4 x 8 1.37e10. Each
//   step is a chain of three dependent operations a vector, and eight vectors give the vector
//   pipes enough independent work while their quotients, remainders and divisors, the step's
//   temporaries and the smallest remainders still fit the 32 registers.
// - Vectors testing odd divisors by their inverses below the square root: the first slices of
//   consecutive candidates (candidates a second) from 45,000,000 2 x 16 3.4e7, 4 x 16 3.9e7,
//   8 x 16 4.1e7, and from 1,000,000 1.03e8, 1.10e8 and 1.02e8; four vectors waste fewer lanes
//   past the square root of the smaller candidates. (Eight vectors of doubles dividing, before,
//   gave 1.09e7 from 45,000,000.)
// - Steps a slice: 2048 take 8.5 us, the AVX2 path's slice 9.7 us, so that the driver's gaps
//   between two looks at the channel stay as they are.
// Each trial's state holds the lanes' 128 quotients and remainders between slices: 1,144 bytes
// against 344 for AVX2's 32 lanes.

#if !defined(__x86_64__)
#error "the AVX-512 kernel is built for x86-64 only"
#endif

#include <cpuid.h>

#define PRIMESEARCH_LANES_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
#include "search/kernels/lanes-inl.hpp"

namespace primesearch::detail {
namespace {
using U32x16 = std::uint32_t __attribute__((vector_size(64)));
using Shape = LaneShape<U32x16, 8, 4, kAvx512SliceSteps>;

// CPUID leaf 1, ECX: the operating system has enabled XGETBV to read which registers it saves.
constexpr std::uint32_t kOsXsave = 1U << 27;
// CPUID leaf 7, EBX: the instruction sets the kernel is compiled for.
constexpr std::uint32_t kAvx512F = 1U << 16;
constexpr std::uint32_t kAvx512Dq = 1U << 17;
constexpr std::uint32_t kAvx512Bw = 1U << 30;
constexpr std::uint32_t kAvx512Vl = 1U << 31;
// XCR0: the register state saved on a context switch: SSE, the upper halves of the YMM
// registers, the opmask registers, the upper halves of ZMM0-15 and the whole of ZMM16-31.
constexpr std::uint64_t kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
}  // namespace

bool avx512Usable(const X86VectorSupport& support) noexcept {
  constexpr std::uint32_t kInstructions = kAvx512F | kAvx512Dq | kAvx512Bw | kAvx512Vl;
  return (support.leaf1Ecx & kOsXsave) != 0 &&
         (support.leaf7Ebx & kInstructions) == kInstructions &&
         (support.xcr0 & kZmmState) == kZmmState;
}

X86VectorSupport x86VectorSupportHere() noexcept {
  X86VectorSupport support;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    support.leaf1Ecx = ecx;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    support.leaf7Ebx = ebx;
  }
  // XGETBV faults unless the operating system has enabled it.
  if ((support.leaf1Ecx & kOsXsave) != 0) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    support.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  return support;
}

bool avx512Supported() {
  static const bool usable = avx512Usable(x86VectorSupportHere());
  return usable;
}

PRIMESEARCH_LANES_TARGET bool advanceTrialAvx512(TrialState& state) noexcept {
  return advanceTrialInLanes<Shape>(state);
}

PRIMESEARCH_LANES_TARGET std::int64_t firstDivisorAvx512(std::int64_t i) noexcept {
  return wholeTrialInLanes<Shape>(i);
}

PRIMESEARCH_LANES_TARGET std::uint32_t firstDivisorInLanesAvx512(std::uint32_t n,
                                                                 std::uint32_t from) noexcept {
  return firstDivisorInLanesOnly<Shape>(n, from);
}

}  // namespace primesearch::detail
