#include "search/output.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <memory>

namespace primesearch {

namespace {

[[noreturn]] void dieOfBrokenPipe() noexcept {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &brokenPipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the default action of SIGPIPE ends the process
}

// Room for the longest signed 64-bit integer in decimal.
constexpr std::size_t kMaxDigits = std::numeric_limits<std::int64_t>::digits10 + 2;

char* appendDecimal(char* at, std::int64_t value) noexcept {
  return std::to_chars(at, at + kMaxDigits, value).ptr;
}

}  // namespace

void OutputWriter::write(std::string_view bytes) noexcept {
  if (watcher_ == nullptr) {
    writeAll(bytes);
    return;
  }
  watcher_->beforeWrite();
  writeAll(bytes);
  watcher_->afterWrite(bytes);
}

void OutputWriter::writeAll(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EPIPE && onBrokenPipe_ == OnBrokenPipe::kEndProgram) {
      dieOfBrokenPipe();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that another program left non-blocking (a shared pipe, say) is not full for
      // good: wait until it takes bytes again.
      pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
      (void)::poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      if (firstError_ == 0) {
        firstError_ = errno;
      }
      return;
    }
  }
}

void writeProgressLine(OutputWriter& out, std::int64_t value) noexcept {
  std::array<char, kMaxDigits + 1> line{};
  char* end = appendDecimal(line.data(), value);
  *end++ = '\n';
  out.write(std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
}

void writeListLine(OutputWriter& out,
                   std::span<const std::span<const std::int64_t>> runs) noexcept {
  // On the heap, not the stack, which may be small (ulimit -s).
  constexpr std::size_t kPieceSize = 64 * 1024;
  const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  char* const pieceEnd = piece.get() + kPieceSize;
  char* at = piece.get();
  auto flush = [&] {
    out.write(std::string_view(piece.get(), static_cast<std::size_t>(at - piece.get())));
    at = piece.get();
  };

  *at++ = '[';
  bool first = true;
  for (const std::span<const std::int64_t> run : runs) {
    for (const std::int64_t value : run) {
      if (pieceEnd - at < static_cast<std::ptrdiff_t>(kMaxDigits + 1)) {
        flush();
      }
      if (!first) {
        *at++ = ' ';
      }
      first = false;
      at = appendDecimal(at, value);
    }
  }
  if (pieceEnd - at < 2) {
    flush();
  }
  *at++ = ']';
  *at++ = '\n';
  flush();
}

}  // namespace primesearch
