#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "search/output.hpp"

namespace primesearch::measure {

// Where the tools send a search's output that no one reads (every repetition's but the first),
// open for as long as it lives.
class DiscardedOutput {
 public:
  DiscardedOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), writer_(fd_) {}
  ~DiscardedOutput() { ::close(fd_); }
  DiscardedOutput(const DiscardedOutput&) = delete;
  DiscardedOutput& operator=(const DiscardedOutput&) = delete;

  OutputWriter& writer() noexcept { return writer_; }

 private:
  int fd_;
  OutputWriter writer_;
};

}  // namespace primesearch::measure
