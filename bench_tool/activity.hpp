#pragma once

namespace primesearch::bench {

// What the bench is doing, for the message when memory runs out; `activity` lives as long as the
// program.
void doing(const char* activity) noexcept;

// Memory ran out, on any thread: says what the bench was doing and ends with status 1, leaving any
// earlier report file as it was. The search cannot go on without the memory it asked for, and an
// exception would have to unwind through threads that are waiting for each other.
[[noreturn]] void outOfMemory() noexcept;

}  // namespace primesearch::bench
