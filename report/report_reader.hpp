#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace primesearch::measure {

// A report read back from its file: the JSON of primesearch-bench or primesearch-mpi, or the
// reason it is not one, in words for a message ("cannot read 'x': No such file or directory",
// "'x' is not JSON: ...", "'x' is not a report of primesearch-bench or primesearch-mpi").
struct ReadReport {
  std::optional<nlohmann::json> report;
  std::string error;
};
ReadReport readReport(const std::string& path);

}  // namespace primesearch::measure
