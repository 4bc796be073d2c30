#include "concurrency/frame_cache.hpp"

#include <array>
#include <new>
#include <utility>

namespace primesearch {

namespace {

class ThreadFrameCache {
 public:
  ThreadFrameCache() = default;
  ThreadFrameCache(const ThreadFrameCache&) = delete;
  ThreadFrameCache& operator=(const ThreadFrameCache&) = delete;
  ~ThreadFrameCache() {
    for (SizeClass& sizeClass : classes_) {
      while (sizeClass.first != nullptr) {
        ::operator delete(std::exchange(sizeClass.first, sizeClass.first->next));
      }
    }
  }

  static constexpr std::size_t kGranule = 64;
  // Frames up to 2 KiB are recycled: a check's frame holds its trial's state, whose lanes take
  // 1 KiB on the widest path, and the observer's notes (a search's check frame is 1,584 bytes
  // with g++ 12).
  static constexpr std::size_t kClasses = 32;
  static constexpr std::size_t kMostPerClass = 64;  // more than the checks outstanding at once

  // The size class of a frame, or kClasses when frames of that size are not recycled.
  static std::size_t classOf(std::size_t size) noexcept {
    const std::size_t index = (size + kGranule - 1) / kGranule - 1;
    return index < kClasses ? index : kClasses;
  }
  static std::size_t blockSize(std::size_t sizeClass) noexcept {
    return (sizeClass + 1) * kGranule;
  }

  void* take(std::size_t sizeClass) noexcept {
    SizeClass& cached = classes_[sizeClass];
    if (cached.first == nullptr) {
      return nullptr;
    }
    --cached.count;
    return std::exchange(cached.first, cached.first->next);
  }

  bool keep(void* frame, std::size_t sizeClass) noexcept {
    SizeClass& cached = classes_[sizeClass];
    if (cached.count == kMostPerClass) {
      return false;
    }
    ++cached.count;
    cached.first = new (frame) FreeBlock{cached.first};
    return true;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct SizeClass {
    FreeBlock* first = nullptr;
    std::size_t count = 0;
  };

  std::array<SizeClass, kClasses> classes_{};
};

thread_local ThreadFrameCache frameCache;

}  // namespace

void* allocateFrame(std::size_t size) {
  const std::size_t sizeClass = ThreadFrameCache::classOf(size);
  if (sizeClass == ThreadFrameCache::kClasses) {
    return ::operator new(size);
  }
  if (void* frame = frameCache.take(sizeClass)) {
    return frame;
  }
  return ::operator new(ThreadFrameCache::blockSize(sizeClass));
}

void deallocateFrame(void* frame, std::size_t size) noexcept {
  const std::size_t sizeClass = ThreadFrameCache::classOf(size);
  if (sizeClass == ThreadFrameCache::kClasses || !frameCache.keep(frame, sizeClass)) {
    ::operator delete(frame);
  }
}

}  // namespace primesearch
