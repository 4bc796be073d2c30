// The plain divisor loops: the reference trial, the one-by-one stage of the vector paths, and the
// helpers that the vector kernels share.

#include <cmath>

#include "search/kernels/kernels.hpp"

namespace primesearch {

namespace {

// The first divisor of n among [from, to) in ascending order, or `to` when none divides n, with
// Int's own remainders.
template <typename Int>
Int firstDivisorIn(Int n, Int from, Int to) noexcept {
  for (Int divisor = from; divisor < to; ++divisor) {
    if (n % divisor == 0) {
      return divisor;
    }
  }
  return to;
}

}  // namespace

std::int64_t firstDivisorScalar(std::int64_t i) noexcept {
  return firstDivisorIn<std::int64_t>(i, 2, i);
}

namespace detail {

std::uint32_t firstDivisorBetween(std::uint32_t n, std::uint32_t from, std::uint32_t to) noexcept {
  return firstDivisorIn(n, from, to);
}

namespace {

constexpr OddDivisorInverses oddDivisorInverses() noexcept {
  OddDivisorInverses table{};
  for (std::uint32_t k = 0; k < OddDivisorInverses::kCount; ++k) {
    const std::uint32_t divisor = 2 * k + 1;
    // Right to 3 bits (every odd square is 1 modulo 8); each step doubles the bits that are right.
    std::uint32_t inverse = divisor;
    while (divisor * inverse != 1) {
      inverse *= 2 - divisor * inverse;
    }
    table.inverse[k] = inverse;
    table.mostQuotient[k] = 0xFFFF'FFFFU / divisor;
  }
  return table;
}

}  // namespace

constinit const OddDivisorInverses kOddDivisorInverses = oddDivisorInverses();

std::uint32_t laneStepStart(std::uint32_t n) noexcept {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) {
    --root;
  }
  while ((root + 1) * (root + 1) <= n) {
    ++root;
  }
  return static_cast<std::uint32_t>(root + 1);
}

namespace {

// One slice of divisors tried one at a time from state.next, kOneByOneSliceDivisors at most and not
// past the part's end, with firstDivisor(i, from, to) giving the first divisor of i in [from, to),
// or `to`.
template <typename FirstDivisorBetween>
bool advanceOneDivisorAtATime(TrialState& state, FirstDivisorBetween firstDivisor) noexcept {
  const std::int64_t i = state.i;
  const std::int64_t end = state.partEnd != 0 ? state.partEnd : i;
  const std::int64_t to =
      end - state.next > kOneByOneSliceDivisors ? state.next + kOneByOneSliceDivisors : end;
  const std::int64_t divisor = firstDivisor(i, state.next, to);
  if (divisor != to) {
    state.firstDivisor = divisor;
    return true;
  }
  state.next = to;
  if (to == end) {
    state.firstDivisor = i;
    return true;
  }
  return false;
}

}  // namespace

bool advanceOneByOne(TrialState& state) noexcept {
  return advanceOneDivisorAtATime(
      state, [](std::int64_t i, std::int64_t from, std::int64_t to) -> std::int64_t {
        if (i >= kLaneCandidateLimit) {
          return firstDivisorIn(i, from, to);
        }
        // 32-bit remainders are exact here and several times cheaper than 64-bit ones.
        return firstDivisorIn(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(from),
                              static_cast<std::uint32_t>(to));
      });
}

bool advanceTrialScalar(TrialState& state) noexcept {
  state.stage = kStageOneByOne;
  // The reference's own remainders: signed 64-bit.
  return advanceOneDivisorAtATime(state, &firstDivisorIn<std::int64_t>);
}

}  // namespace detail
}  // namespace primesearch
