#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace primesearch::measure {

// A histogram of tick counts in buckets a sixteenth of a power of two wide: constant memory and
// time per record, percentiles to within 1/16 of their value, the maximum exact.
class TickHistogram {
 public:
  void record(std::uint64_t ticks) noexcept {
    ++buckets_[bucketOf(ticks)];
    ++count_;
    max_ = ticks > max_ ? ticks : max_;
  }
  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t max() const noexcept { return max_; }
  // The smallest value below which at least `fraction` of the records lie, rounded up to its
  // bucket's upper edge (at most the maximum); 0 when nothing was recorded.
  std::uint64_t percentile(double fraction) const noexcept {
    const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count_) + 0.5);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      seen += buckets_[bucket];
      if (seen >= wanted && seen > 0) {
        const std::uint64_t upper = upperEdge(bucket);
        return upper < max_ ? upper : max_;
      }
    }
    return max_;
  }

 private:
  static constexpr unsigned kSubBits = 4;
  static constexpr std::size_t kBuckets = std::size_t{64} << kSubBits;

  // Values below 2^kSubBits have a bucket each; above, the bucket is the value's top kSubBits + 1
  // bits, that is its power of two and which sixteenth of it.
  static std::size_t bucketOf(std::uint64_t value) noexcept {
    if (value < (std::uint64_t{1} << kSubBits)) {
      return static_cast<std::size_t>(value);
    }
    const unsigned power = 63U - static_cast<unsigned>(std::countl_zero(value));
    const std::uint64_t sixteenth = (value >> (power - kSubBits)) & ((1U << kSubBits) - 1);
    return (static_cast<std::size_t>(power - kSubBits + 1) << kSubBits) +
           static_cast<std::size_t>(sixteenth);
  }
  static std::uint64_t upperEdge(std::size_t bucket) noexcept {
    if (bucket < (std::size_t{1} << kSubBits)) {
      return bucket;
    }
    const unsigned power = static_cast<unsigned>(bucket >> kSubBits) + kSubBits - 1;
    const std::uint64_t sixteenth = bucket & ((1U << kSubBits) - 1);
    const std::uint64_t lower = (std::uint64_t{1} << power) + (sixteenth << (power - kSubBits));
    return lower + (std::uint64_t{1} << (power - kSubBits)) - 1;
  }

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace primesearch::measure
