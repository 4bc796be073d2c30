#include "report/report_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "report/report_keys.hpp"

namespace primesearch::measure {

namespace keys = report_keys;

namespace {

// The library's message starts with its own name for the error: "[json.exception...] ".
std::string inOwnWords(const nlohmann::json::exception& error) {
  const std::string message = error.what();
  const std::size_t words = message.find("] ");
  return words == std::string::npos ? message : message.substr(words + 2);
}

// The whole of `path`, read once, so that a pipe or a device reads as well as a file; more than
// `kLargestReportBytes` is refused before it is all in memory (/dev/zero never ends).
ReadReport readText(const std::string& path, std::string& text) {
  const auto cannotRead = [&path] {
    return ReadReport{.report = std::nullopt,
                      .error = fmt::format("cannot read '{}': {}", path, std::strerror(errno))};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return cannotRead();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr std::size_t kChunk = 1 << 16;
  while (text.size() <= kLargestReportBytes) {
    const std::size_t at = text.size();
    text.resize(at + kChunk);
    const ssize_t got = ::read(fd, text.data() + at, kChunk);
    if (got < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    if (got < 0) {
      return cannotRead();
    }
    text.resize(at + static_cast<std::size_t>(got));
    if (got == 0) {
      return {.report = std::nullopt, .error = {}};
    }
  }
  return {.report = std::nullopt,
          .error = fmt::format("'{}' is larger than {} MiB, more than any report", path,
                               kLargestReportBytes >> 20)};
}

// Enough for the stacks that dropping a report's documents takes; not touched, so it costs
// address space alone.
constexpr std::size_t kReserveBytes = std::size_t{16} << 20;
char* reserved = nullptr;
int holders = 0;  // MemoryReserve objects alive

void spendReserve() {
  if (reserved == nullptr) {
    throw std::bad_alloc();
  }
  delete[] reserved;
  reserved = nullptr;
  throw std::bad_alloc();
}

}  // namespace

MemoryReserve::MemoryReserve() : previous_(std::set_new_handler(spendReserve)) {
  ++holders;
  // A reserve spent by a read that failed is set aside again for the next.
  if (reserved == nullptr) {
    reserved = new (std::nothrow) char[kReserveBytes];
  }
}

MemoryReserve::~MemoryReserve() {
  std::set_new_handler(previous_);
  if (--holders == 0) {
    delete[] reserved;
    reserved = nullptr;
  }
}

ReadReport readReport(const std::string& path) {
  const MemoryReserve reserve;
  try {
    std::string text;
    if (ReadReport failed = readText(path, text); !failed.error.empty()) {
      return failed;
    }
    return reportFromText(text, path);
  } catch (const std::bad_alloc&) {
    return {.report = std::nullopt,
            .error = fmt::format("'{}' is too large for the memory this process may use", path)};
  }
}

ReadReport reportFromText(std::string_view text, const std::string& path) {
  bool tooDeep = false;
  // The parser itself keeps its nesting on the heap; what is too deep is dropped as it is read,
  // and the whole document refused below.
  // (`depth`: the containers around the one that starts.)
  const auto bounded = [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    const bool starts = event == Event::object_start || event == Event::array_start;
    tooDeep = tooDeep || (starts && depth >= kDeepestReportNesting);
    return !tooDeep;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text, bounded);
  } catch (const nlohmann::json::parse_error& error) {
    return {.report = std::nullopt,
            .error = fmt::format("'{}' is not JSON: {}", path, inOwnWords(error))};
  } catch (const nlohmann::json::exception& error) {
    // A number beyond a double's range ("number overflow parsing '1e400'").
    return {.report = std::nullopt,
            .error = fmt::format("'{}' cannot be read: {}", path, inOwnWords(error))};
  }
  if (tooDeep) {
    return {.report = std::nullopt,
            .error = fmt::format("'{}' nests deeper than {} levels, which no report does", path,
                                 kDeepestReportNesting)};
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
  // Compared as JSON numbers, not after a conversion to int that would wrap 4294967298 to 2.
  if (!document.contains(keys::kSchema) || !document[keys::kSchema].is_number_integer() ||
      document[keys::kSchema] < keys::kOldestSchemaRead ||
      document[keys::kSchema] > keys::kSchemaVersion) {
    return {.report = std::nullopt,
            .error = fmt::format("'{}' is a report of another layout than this build reads "
                                 "(schema {} to {}): run it again with this build",
                                 path, keys::kOldestSchemaRead, keys::kSchemaVersion)};
  }
  return {.report = std::move(document), .error = {}};
}

}  // namespace primesearch::measure
