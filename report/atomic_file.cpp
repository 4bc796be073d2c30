#include "report/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace primesearch::measure {

mode_t lessTheUmask(mode_t wanted) noexcept {
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return static_cast<mode_t>(wanted & ~mask);
}

std::string folderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::optional<ReplaceFailure> replaceWithTemporary(int fd, const std::string& temporary,
                                                   const std::string& target,
                                                   const std::function<void()>& renamed) {
  // The rename must never put a file in place whose bytes are not yet on the disk.
  int error = 0;
  if (::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && std::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return ReplaceFailure{.error = error, .renamed = false, .folder = ""};
  }
  if (renamed) {
    renamed();
  }
  // The rename is only lasting once the folder that holds the name is on the disk.
  const std::string folder = folderOf(target);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0 || ::fsync(folderFd) != 0) {
    const int folderError = errno;
    if (folderFd >= 0) {
      ::close(folderFd);
    }
    return ReplaceFailure{.error = folderError, .renamed = true, .folder = folder};
  }
  ::close(folderFd);
  return std::nullopt;
}

}  // namespace primesearch::measure
