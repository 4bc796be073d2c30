#pragma once

// The files a measuring program writes its reports to, and the standard descriptors they must not
// take.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace primesearch::measure {

// Which of standard input, output and error were closed when the program started.
struct ClosedStandardDescriptors {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file the program
// opens later takes that number and receives what was meant for a standard stream, and says which
// were closed: what the program would write to a closed one is lost, and it must say so. Call it
// first thing, before any file is opened.
ClosedStandardDescriptors claimStandardDescriptors() noexcept;

// A file that an option of the command line names, and whether the program writes it (a report,
// a chart, a saved state, the search's output) or only reads it.
struct NamedFile {
  std::string option;  // "--json"
  std::string path;    // empty: not given
  bool written = true;
};

// What is wrong with the files of `files` together, or empty: a file written that is the
// program's standard output or standard error (`--json /dev/stdout`, `--json out > out`), whose
// contents it would replace or mix with, or two options that name one file when either writes
// it. Files are told apart by device and inode, not by name, so that links, /dev/stdout and
// /proc/self/fd/1 are seen for what they are; a file not yet there by its folder's and its name.
// A standard stream that is /dev/null carries nothing to lose.
std::string namedFilesProblem(const std::vector<NamedFile>& files);

// A report written to a file whole or not at all.
//
// Made when the command line is read, so that a path that cannot be written is refused before any
// work: the report goes to a temporary file beside the target, in the same folder, which replaces
// the target by a rename once it is complete. Until then the target keeps what it held, whatever
// ends the program (a kill, an abort, a second signal). A target that exists and is not a regular
// file (a pipe, a terminal, /dev/null) is opened at once and written in place, never replaced.
// The temporaries that reports killed on the way left beside the target are removed as it is made.
class ReportFile {
 public:
  // Nothing when `target` cannot be written; `why` then says why, in the system's words
  // ("No such file or directory").
  static std::optional<ReportFile> create(const std::string& target, std::string& why);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&& other) noexcept;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Abandons a report not committed: the temporary file goes, the target stays as it was.
  ~ReportFile();

  // Writes `content` and puts it in place of the target. False, with `why` set, when either step
  // failed; the target then keeps what it held (a file written in place may hold part of it).
  bool commit(std::string_view content, std::string& why);

  const std::string& target() const noexcept { return target_; }

  // Removes the temporary file of every report not yet committed, from a signal handler that is
  // about to end the program (async-signal-safe).
  static void removeTemporariesNow() noexcept;

 private:
  ReportFile(std::string target, std::string temporary, int fd) noexcept;
  void abandon() noexcept;

  std::string target_;
  std::string temporary_;  // empty: the target is written in place
  int fd_ = -1;
  int slot_ = -1;  // in the table of temporaries for removeTemporariesNow
};

}  // namespace primesearch::measure
