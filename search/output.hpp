#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace primesearch {

// Told of each write of an OutputWriter, on the writing thread, just before and just after it: for
// a program that draws on the same terminal (a status line, say) and keeps out of the output's way.
class WriteWatcher {
 public:
  virtual void beforeWrite() noexcept = 0;
  // `bytes`: what the write was given, written or not.
  virtual void afterWrite(std::string_view bytes) noexcept = 0;

 protected:
  ~WriteWatcher() = default;
};

// Writes to a file descriptor without buffering anything across calls, so that every line reaches
// the descriptor as soon as it is complete.
//
// Interrupted and partial writes are resumed until every byte is out, and a descriptor left
// non-blocking is waited for. A write to a pipe whose reader has gone ends the process by SIGPIPE,
// also when the signal is ignored or blocked. Any other failure abandons that write and is
// remembered; later writes are still tried.
class OutputWriter {
 public:
  // What a write into a pipe whose reader has gone does: end the program by SIGPIPE, as a command
  // in a pipeline does (the search's output, even where SIGPIPE is ignored or blocked), or fail
  // like any other write (a report's lines, whose loss must not take the run's other outputs
  // down with them; the program then ignores SIGPIPE).
  enum class OnBrokenPipe { kEndProgram, kFail };

  explicit OutputWriter(int fd, OnBrokenPipe onBrokenPipe = OnBrokenPipe::kEndProgram) noexcept
      : fd_(fd), onBrokenPipe_(onBrokenPipe) {}

  void write(std::string_view bytes) noexcept;

  int fd() const noexcept { return fd_; }
  // Nothing watches when null, as in primesearch.
  void watch(WriteWatcher* watcher) noexcept { watcher_ = watcher; }

  // The errno of the first failed write, or 0 when every write succeeded.
  int firstError() const noexcept { return firstError_; }

 private:
  void writeAll(std::string_view bytes) noexcept;

  int fd_;
  OnBrokenPipe onBrokenPipe_;
  int firstError_ = 0;
  WriteWatcher* watcher_ = nullptr;
};

// "<value>\n"
void writeProgressLine(OutputWriter& out, std::int64_t value) noexcept;

// "[<v1> <v2> ... <vn>]\n", the entries of every run in turn, written in large pieces rather than
// assembled whole, so that a list of millions of entries costs no second copy of itself.
void writeListLine(OutputWriter& out, std::span<const std::span<const std::int64_t>> runs) noexcept;

}  // namespace primesearch
