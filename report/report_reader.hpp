#pragma once

#include <cstddef>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace primesearch::measure {

// A report read back from its file: the JSON of primesearch-bench or primesearch-mpi, or the
// reason it is not one, in words for a message ("cannot read 'x': No such file or directory",
// "'x' is not JSON: ...", "'x' is not a report of primesearch-bench or primesearch-mpi").
struct ReadReport {
  std::optional<nlohmann::json> report;
  std::string error;
};
ReadReport readReport(const std::string& path);

// The same for text already read, `path` naming it in the messages.
ReadReport reportFromText(std::string_view text, const std::string& path);

// Bounds far beyond any report these programs write (a thousand runs listed take a few MB, and
// nothing in one nests more than five levels), so that a file from elsewhere can neither exhaust
// the memory nor, by its nesting, the stack of the code that walks a report.
inline constexpr std::size_t kLargestReportBytes = std::size_t{256} << 20;
inline constexpr int kDeepestReportNesting = 64;

// Memory set aside while reports are read and compared, given back at the first allocation that
// fails, which then fails as it would have: the JSON library's destructor takes memory of its own
// (it flattens a document onto a stack on the heap), and without the reserve a document dropped
// as the failure unwinds would end the process. They nest; on one thread.
class MemoryReserve {
 public:
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

 private:
  std::new_handler previous_;
};

}  // namespace primesearch::measure
