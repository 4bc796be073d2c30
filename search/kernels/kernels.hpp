#pragma once

// Shared by the check paths and their tests; not part of the search's interface.

#include <cstdint>

#include "search/trial_division.hpp"

namespace primesearch::detail {

// Candidates below this bound fit the 32-bit lanes of the vector paths; larger ones are tried one
// divisor at a time.
inline constexpr std::int64_t kLaneCandidateLimit = std::int64_t{1} << 31;

// The stages of a trial on a vector path, in the order it passes them (TrialState::stage).
enum TrialStage : std::uint32_t {
  kStageStart = 0,   // nothing done yet
  kStageByDivision,  // divisors below laneStepStart(n), a vector of them tested at a time
  kStageStartLanes,  // every composite has been decided; the lanes start at lanesFrom
  kStageLaneSteps,   // the lanes step through their stretches
  kStageOneByOne,    // divisors from `next` tried one at a time to the end
};

// The size of a slice in each stage, for a slice of about 10 microseconds on a current core:
// divisors tried one by one, divisors tested a vector at a time, and steps of every lane. (Slices
// of 20 gave the driver ten times as many gaps over 50 microseconds between its polls, for no gain
// in speed.)
inline constexpr std::int64_t kOneByOneSliceDivisors = 4096;
inline constexpr std::uint32_t kByDivisionSliceDivisors = 8192;
inline constexpr std::uint32_t kAvx512SliceSteps = 2048;    // 128 lanes, 2.3 times as fast each
inline constexpr std::uint32_t kAvx2SliceSteps = 4096;      // 32 lanes
inline constexpr std::uint32_t kPortableSliceSteps = 2048;  // 16 lanes, half as fast each
// 24 lanes: about a portable slice's divisions, until the path is timed on an ARM core.
inline constexpr std::uint32_t kNeonSliceSteps = 1024;

// The first divisor of n in [from, to) in ascending order, or `to` when none divides n.
std::uint32_t firstDivisorBetween(std::uint32_t n, std::uint32_t from, std::uint32_t to) noexcept;

// The first divisor from which the lanes' stepping is exact for n: floor(sqrt(n)) + 1.
std::uint32_t laneStepStart(std::uint32_t n) noexcept;

// For each odd divisor d = 2k + 1 below 2^16 (every divisor below laneStepStart(n) for n < 2^31),
// its inverse modulo 2^32 and the largest quotient of a 32-bit number by it. An odd d divides a
// 32-bit n exactly when n * inverse (mod 2^32) is at most that quotient: multiplying by the
// inverse permutes the 32-bit numbers and takes the multiples m d to m, so they, and only they,
// land at or below (2^32 - 1) / d. Built when the program is compiled.
struct OddDivisorInverses {
  static constexpr std::uint32_t kCount = 1U << 15;
  std::uint32_t inverse[kCount];
  std::uint32_t mostQuotient[kCount];
};
extern const OddDivisorInverses kOddDivisorInverses;

// One slice of the one-by-one stage: divisors from state.next, at most kOneByOneSliceDivisors of
// them. Returns whether the trial has finished.
bool advanceOneByOne(TrialState& state) noexcept;

// The scalar path's slice: the reference trial, cut into slices of the one-by-one stage.
bool advanceTrialScalar(TrialState& state) noexcept;

// Each vector path: a slice of the trial, the whole trial, and its first divisor of n among
// [from, n), or n when there is none, where from is at least laneStepStart(n): the lanes alone,
// slice after slice, exposed so that tests can start the lanes below a divisor. A processor's own
// paths exist only in a build for it (the build defines PRIMESEARCH_KERNEL_<NAME>).
bool advanceTrialPortable(TrialState& state) noexcept;
std::int64_t firstDivisorPortable(std::int64_t i) noexcept;
std::uint32_t firstDivisorInLanesPortable(std::uint32_t n, std::uint32_t from) noexcept;

#if defined(PRIMESEARCH_KERNEL_AVX2)
bool avx2Supported();
bool advanceTrialAvx2(TrialState& state) noexcept;
std::int64_t firstDivisorAvx2(std::int64_t i) noexcept;
std::uint32_t firstDivisorInLanesAvx2(std::uint32_t n, std::uint32_t from) noexcept;
#endif

#if defined(PRIMESEARCH_KERNEL_AVX512)
// What the processor and the operating system say of AVX-512: CPUID leaf 1's ECX, leaf 7's EBX
// (subleaf 0), and XCR0, the registers that the operating system saves on a context switch (0
// where it has not enabled XGETBV). The path is usable only when the instructions exist and the
// operating system saves the registers they use.
struct X86VectorSupport {
  std::uint32_t leaf1Ecx = 0;
  std::uint32_t leaf7Ebx = 0;
  std::uint64_t xcr0 = 0;
};
bool avx512Usable(const X86VectorSupport& support) noexcept;
X86VectorSupport x86VectorSupportHere() noexcept;
bool avx512Supported();
bool advanceTrialAvx512(TrialState& state) noexcept;
std::int64_t firstDivisorAvx512(std::int64_t i) noexcept;
std::uint32_t firstDivisorInLanesAvx512(std::uint32_t n, std::uint32_t from) noexcept;
#endif

#if defined(PRIMESEARCH_KERNEL_NEON)
bool advanceTrialNeon(TrialState& state) noexcept;
std::int64_t firstDivisorNeon(std::int64_t i) noexcept;
std::uint32_t firstDivisorInLanesNeon(std::uint32_t n, std::uint32_t from) noexcept;
#endif

}  // namespace primesearch::detail
