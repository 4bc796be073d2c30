// primesearch-bench's command line, read and checked as the program does before any search: the
// input is its words, separated by NUL bytes. A first word "compare" reads compare's command
// line, whose reports are then read and compared too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_tool/bench_main.hpp"
#include "bench_tool/compare/compare_main.hpp"
#include "report/report_reader.hpp"

namespace {

// More words than any command line needs; beyond them an input only slows the search.
constexpr std::size_t kMostWords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Held for the whole run, so that each read does not set aside memory of its own.
  static const primesearch::measure::MemoryReserve reserve;
  std::vector<std::string> words{"primesearch-bench"};
  std::string word;
  for (std::size_t at = 0; at < size; ++at) {
    if (data[at] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[at]));
    }
  }
  if (size > 0) {
    words.push_back(word);
  }
  if (words.size() > kMostWords) {
    return 0;
  }
  std::vector<char*> argv;
  for (std::string& each : words) {
    argv.push_back(each.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  if (argc > 1 && words[1] == "compare") {
    (void)primesearch::bench::compareMain(argc - 1, argv.data() + 1);
    return 0;
  }
  primesearch::bench::BenchOptions options;
  (void)primesearch::bench::readBenchCommandLine(argc, argv.data(), options);
  return 0;
}
