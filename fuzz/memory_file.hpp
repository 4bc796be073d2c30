#pragma once

// A file in memory with a name that any reader opens as a regular file, for the fuzz targets
// whose readers take a path: no disk, no name left behind.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace primesearch::fuzz {

class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("primesearch-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::abort();
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }

  // Replaces the contents; a failure ends the run, since every later input would be misread.
  void hold(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 ||
        (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
      std::abort();
    }
  }

  const std::string& path() const noexcept { return path_; }

 private:
  int fd_;
  std::string path_ = "/proc/self/fd/" + std::to_string(fd_);
};

}  // namespace primesearch::fuzz
