#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

#include "concurrency/frame_cache.hpp"

namespace primesearch {

// The return type of a coroutine that runs as a task of its own and is never joined.
//
// The coroutine does not start when it is called: the DetachedTask owns the suspended frame until
// start() runs it on the calling thread, or release() hands the frame to whoever will resume it (a
// TaskPool). From then on the frame destroys itself when the coroutine body finishes, so nobody
// waits for it and nothing leaks. A DetachedTask destroyed without being started or released
// destroys the frame that never ran.
class [[nodiscard]] DetachedTask {
 public:
  struct promise_type {
    DetachedTask get_return_object() noexcept {
      return DetachedTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    // A task has nobody to report to, so an escaping exception is a bug that ends the process.
    void unhandled_exception() const noexcept { std::terminate(); }

    static void* operator new(std::size_t size) { return allocateFrame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
      deallocateFrame(frame, size);
    }
  };

  DetachedTask(DetachedTask&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  DetachedTask& operator=(DetachedTask&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  DetachedTask(const DetachedTask&) = delete;
  DetachedTask& operator=(const DetachedTask&) = delete;
  ~DetachedTask() { reset(); }

  // Gives up ownership of the suspended frame; resuming it runs the coroutine to its first
  // suspension or its end.
  [[nodiscard]] std::coroutine_handle<> release() noexcept { return std::exchange(frame_, {}); }

  // Runs the coroutine on the calling thread to its first suspension or its end; from then on it
  // belongs to whatever it awaits.
  void start() && { release().resume(); }

 private:
  explicit DetachedTask(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}

  void reset() noexcept {
    if (frame_) {
      frame_.destroy();
      frame_ = {};
    }
  }

  std::coroutine_handle<promise_type> frame_;
};

}  // namespace primesearch
