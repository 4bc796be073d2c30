#pragma once

#include <cstddef>

namespace primesearch {

// Memory for coroutine frames, recycled per thread. A search creates one short-lived frame per
// candidate on the thread that hands out work, which also destroys it when it takes the result, so
// a small free list on that thread serves nearly every frame without the general allocator and
// without any synchronisation. A block freed on another thread joins that thread's list.
void* allocateFrame(std::size_t size);
void deallocateFrame(void* frame, std::size_t size) noexcept;

}  // namespace primesearch
