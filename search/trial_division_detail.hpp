#pragma once

// Shared by the check paths and their tests; not part of the search's interface.

#include <cstdint>

namespace primesearch::detail {

// Candidates below this bound fit the 32-bit lanes of the vector paths; larger ones take the
// reference path.
inline constexpr std::int64_t kLaneCandidateLimit = std::int64_t{1} << 31;

// The first divisor of n in [from, to) in ascending order, or `to` when none divides n.
std::uint32_t firstDivisorBetween(std::uint32_t n, std::uint32_t from, std::uint32_t to) noexcept;

// The first divisor from which the lanes' stepping is exact for n: floor(sqrt(n)) + 1.
std::uint32_t laneStepStart(std::uint32_t n) noexcept;

// The vector paths' first divisor of n among [from, n), or n when there is none, where from is at
// least laneStepStart(n). Exposed so that tests can start the lanes below a divisor.
std::uint32_t firstDivisorInLanesPortable(std::uint32_t n, std::uint32_t from) noexcept;
std::uint32_t firstDivisorInLanesAvx2(std::uint32_t n, std::uint32_t from) noexcept;

// The vector paths' first divisor of n in [2, to), or `to` when there is none, for any to <= n.
std::uint32_t firstDivisorByDivisionPortable(std::uint32_t n, std::uint32_t to) noexcept;
std::uint32_t firstDivisorByDivisionAvx2(std::uint32_t n, std::uint32_t to) noexcept;

std::int64_t firstDivisorPortable(std::int64_t i) noexcept;
std::int64_t firstDivisorAvx2(std::int64_t i) noexcept;

}  // namespace primesearch::detail
