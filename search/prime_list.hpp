#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace primesearch {

// The primes a search collects, in order of receipt.
//
// It grows by blocks, each twice the size of the one before, and never moves what it holds: an
// append costs the same at three million entries as at three. A contiguous list copies itself
// whenever it outgrows its room, which at the search's size takes milliseconds, while every check
// that finishes waits for the driver. New blocks are not cleared, so their pages are touched one at
// a time as entries arrive, not all at once.
class PrimeList {
 public:
  // Room for `reserved` entries before the first new block (at least one).
  explicit PrimeList(std::size_t reserved) { addBlock(reserved > 0 ? reserved : 1); }

  void push_back(std::int64_t value) {
    if (next_ == blockEnd_) {
      addBlock(2 * static_cast<std::size_t>(blockEnd_ - blocks_.back().get()));
    }
    *next_++ = value;
    ++size_;
  }

  std::size_t size() const noexcept { return size_; }

  // The entries in order, as the runs in which they are stored.
  std::vector<std::span<const std::int64_t>> runs() const { return runsOf<const std::int64_t>(); }
  // The same, to be rearranged in place.
  std::vector<std::span<std::int64_t>> mutableRuns() { return runsOf<std::int64_t>(); }

 private:
  template <typename Entry>
  std::vector<std::span<Entry>> runsOf() const {
    std::vector<std::span<Entry>> runs;
    std::size_t left = size_;
    for (std::size_t block = 0; block < blocks_.size() && left > 0; ++block) {
      const std::size_t length = std::min(left, blockSizes_[block]);
      runs.emplace_back(blocks_[block].get(), length);
      left -= length;
    }
    return runs;
  }

  void addBlock(std::size_t entries) {
    blocks_.push_back(std::make_unique_for_overwrite<std::int64_t[]>(entries));
    blockSizes_.push_back(entries);
    next_ = blocks_.back().get();
    blockEnd_ = next_ + entries;
  }

  std::vector<std::unique_ptr<std::int64_t[]>> blocks_;
  std::vector<std::size_t> blockSizes_;
  std::int64_t* next_ = nullptr;
  std::int64_t* blockEnd_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace primesearch
