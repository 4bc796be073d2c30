#pragma once

// The file a run writes its search output to in place of standard output, opened by the program
// itself so that no launcher or shell stands between the search and the file, and so that a run
// resumed from a saved state can make the file read as one run's.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace primesearch::measure {

// What the output of a resumed run already holds, as its saved state tells.
struct OutputSoFar {
  // The progress lines written before the state was saved. Whatever follows them was written
  // after the save, and is redone by the resumed run, so it is cut off.
  std::int64_t progressLines = 0;
  // The output was finished before the save (the list line written): the file is kept as it is,
  // and the resumed run writes nothing to it.
  bool finished = false;
};

// The search output's file, open for writing at its end.
//
// A run that starts afresh creates the file or empties it. A resumed run keeps the file's first
// `progressLines` lines and writes on after them; the file must hold at least those lines (a
// missing or shorter file is not the output of the run that saved the state, and no later run can
// write the lost lines again, since their candidates depend on timing), and must be a regular
// file, which alone can be cut back. A finished output must end with its list line.
class SearchOutputFile {
 public:
  // Nothing when the file cannot be used; `why` then says why, in a sentence of its own.
  static std::optional<SearchOutputFile> open(const std::string& path, const OutputSoFar* resumed,
                                              std::string& why);

  SearchOutputFile(SearchOutputFile&& other) noexcept;
  SearchOutputFile& operator=(SearchOutputFile&& other) noexcept;
  SearchOutputFile(const SearchOutputFile&) = delete;
  SearchOutputFile& operator=(const SearchOutputFile&) = delete;
  ~SearchOutputFile();

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  // "'<path>'", as the reports name a stream.
  std::string quotedPath() const { return "'" + path_ + "'"; }

 private:
  SearchOutputFile(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace primesearch::measure
