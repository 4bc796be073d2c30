#include "report/report_reader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "report/report_keys.hpp"

namespace primesearch::measure {

namespace keys = report_keys;

ReadReport readReport(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {.report = std::nullopt,
            .error = fmt::format("cannot read '{}': {}", path, std::strerror(errno))};
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return {.report = std::nullopt,
            .error = fmt::format("cannot read '{}': {}", path, std::strerror(errno))};
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The library's message starts with its own name for the error: "[json.exception...] ".
    const std::string message = error.what();
    const std::size_t words = message.find("] ");
    return {.report = std::nullopt,
            .error = fmt::format("'{}' is not JSON: {}", path,
                                 words == std::string::npos ? message : message.substr(words + 2))};
  }
  const auto isString = [](const nlohmann::json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string();
  };
  if (!document.is_object() || !document.contains(keys::kProgram) ||
      !isString(document[keys::kProgram], keys::kName) || !document.contains(keys::kRuns) ||
      !document[keys::kRuns].is_array()) {
    return {
        .report = std::nullopt,
        .error = fmt::format("'{}' is not a report of primesearch-bench or primesearch-mpi", path)};
  }
  if (!document.contains(keys::kSchema) || !document[keys::kSchema].is_number_integer() ||
      document[keys::kSchema].get<int>() != keys::kSchemaVersion) {
    return {
        .report = std::nullopt,
        .error = fmt::format("'{}' is a report of another layout than this build's (schema {}): "
                             "run it again with this build",
                             path, keys::kSchemaVersion)};
  }
  return {.report = std::move(document), .error = {}};
}

}  // namespace primesearch::measure
