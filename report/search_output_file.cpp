/*
 * Opens the search output file and, for a resumed run, brings it back to the state it had at the
 * save. open picks the flags from what the save promises, then keepWhatWasSaved checks the file,
 * cuts it and places the offset before an object takes the descriptor. Problems travel as
 * sentences, an empty one meaning success. Each open descriptor has one owner, which closes it.
 */
#include "report/search_output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace primesearch::measure {

namespace {

struct LinesFound {
  // In bytes, which makes it the offset to cut the file at.
  off_t length = 0;        // of the lines counted
  std::int64_t lines = 0;  // whole lines counted, at most those asked for
  bool failed = false;
};

// The first `wanted` lines of the file, read from its start.
LinesFound firstLines(int fd, std::int64_t wanted) {
  LinesFound found;
  char buffer[65536];
  while (found.lines < wanted) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // A read of 0 is the end of the file and no failure; the caller sees it as too few lines. An
      // unfinished last line adds to `length` but not to `lines`.
      found.failed = got < 0;
      break;
    }
    ssize_t at = 0;
    while (at < got && found.lines < wanted) {
      // Stops just after the newline of the last wanted line, even in the middle of a block. For
      // two lines of "a\nb\nc\n", `at` ends at 4, although the read has already moved the file
      // offset to 6.
      found.lines += buffer[at++] == '\n' ? 1 : 0;
    }
    found.length += at;
  }
  return found;
}

// Whether the file's last two bytes close a list line: "]\n".
bool endsWithTheList(int fd, off_t size) {
  // pread leaves the file offset alone, and the size check keeps the position from going negative
  // on a file shorter than two bytes.
  char tail[2] = {};
  return size >= 2 && ::pread(fd, tail, sizeof tail, size - 2) == 2 && tail[0] == ']' &&
         tail[1] == '\n';
}

std::string lines(std::int64_t count) {
  return fmt::format("{} line{}", count, count == 1 ? "" : "s");
}

// What is wrong with `fd`, the output file `path` of a resumed run, or empty once the file is cut
// back to what it must keep and open at its end.
std::string keepWhatWasSaved(int fd, const std::string& path, const OutputSoFar& resumed) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return fmt::format("cannot read '{}': {}", path, std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return fmt::format(
        "'{}' is not a regular file: a resumed run keeps what its output held at the save and "
        "cuts off the rest, which only a regular file allows (give the file the first run wrote, "
        "or --fresh to start over)",
        path);
  }
  // Nothing is cut from a finished output: its last bytes are checked and the offset goes to the
  // end.
  if (resumed.finished) {
    if (!endsWithTheList(fd, status.st_size)) {
      return fmt::format(
          "'{}' does not end with a list line, yet the saved state's search output was finished: "
          "it is not the output of the run that saved the state (give the file that run wrote, or "
          "--fresh to start over)",
          path);
    }
    return ::lseek(fd, 0, SEEK_END) < 0
               ? fmt::format("cannot write to '{}': {}", path, std::strerror(errno))
               : "";
  }
  // Relies on the descriptor being freshly opened, with its offset at 0. With no progress lines
  // nothing is read, the kept length is 0 and the file is emptied below.
  const LinesFound kept = firstLines(fd, resumed.progressLines);
  if (kept.failed) {
    return fmt::format("cannot read '{}': {}", path, std::strerror(errno));
  }
  if (kept.lines < resumed.progressLines) {
    return fmt::format(
        "'{}' holds {}, fewer than the {} of progress the saved state was written after: it is "
        "not the output of the run that saved the state, and the lines it lacks cannot be "
        "written again (give the file that run wrote, or --fresh to start over)",
        path, lines(kept.lines), lines(resumed.progressLines));
  }
  // ftruncate does not move the offset, which the block reads may have left beyond the new end.
  // Without the seek, the next write would leave a gap of zero bytes after the kept lines.
  if (::ftruncate(fd, kept.length) != 0 || ::lseek(fd, kept.length, SEEK_SET) != kept.length) {
    return fmt::format("cannot cut '{}' back to its first {}: {}", path,
                       lines(resumed.progressLines), std::strerror(errno));
  }
  return "";
}

}  // namespace

std::optional<SearchOutputFile> SearchOutputFile::open(const std::string& path,
                                                       const OutputSoFar* resumed,
                                                       std::string& why) {
  // A resumed output that must hold something is never created: an empty file in its place
  // would only hide that the first run's is elsewhere.
  const bool mustExist = resumed != nullptr && (resumed->finished || resumed->progressLines > 0);
  // A resumed run needs read access to count the lines it keeps, and must not pass O_TRUNC, which
  // would destroy them before they are checked.
  const int flags = resumed == nullptr ? O_WRONLY | O_CREAT | O_TRUNC
                    : mustExist        ? O_RDWR
                                       : O_RDWR | O_CREAT;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Only a missing file that had to exist gets the longer advice; any other failure is told in
    // the system's words.
    why = mustExist && errno == ENOENT
              ? fmt::format(
                    "'{}' does not exist, yet the run that saved the state wrote {} of "
                    "search output to it (give the file that run wrote, or --fresh to "
                    "start over)",
                    path, resumed->finished ? "the whole" : lines(resumed->progressLines))
              : fmt::format("cannot write the output to '{}': {}", path, std::strerror(errno));
    return std::nullopt;
  }
  if (resumed != nullptr) {
    // No object owns the descriptor yet, so a refusal has to close it here. The message is already
    // formatted by then, so close cannot disturb the errno it quotes.
    if (std::string problem = keepWhatWasSaved(fd, path, *resumed); !problem.empty()) {
      ::close(fd);
      why = std::move(problem);
      return std::nullopt;
    }
  }
  return SearchOutputFile(path, fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
SearchOutputFile::SearchOutputFile(SearchOutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SearchOutputFile& SearchOutputFile::operator=(SearchOutputFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is closed before its descriptor is overwritten, or it would stay
    // open with no owner.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SearchOutputFile::~SearchOutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace primesearch::measure
