// The report reader on any bytes, and what compare, --baseline and --one-core-rate then do with a
// report it accepts: compare it with a real report both ways and with itself, print each
// comparison in every format, check it as a baseline, and take its one core's rate.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_tool/compare/comparison.hpp"
#include "bench_tool/compare/comparison_forms.hpp"
#include "fuzz/memory_file.hpp"
#include "measure/one_core_rate.hpp"
#include "report/report_reader.hpp"

namespace {

using namespace primesearch;

const nlohmann::json& realReport() {
  static const nlohmann::json report = [] {
    measure::ReadReport read = measure::readReport(PRIMESEARCH_REPORT_SEED);
    if (!read.report) {
      std::fprintf(stderr, "%s\n", read.error.c_str());
      std::abort();
    }
    return *std::move(read.report);
  }();
  return report;
}

void compareAndPrint(const nlohmann::json& oldReport, const nlohmann::json& newReport) {
  static std::FILE* const nowhere = std::fopen("/dev/null", "w");
  const bench::Comparison comparison = bench::compareReports(oldReport, newReport, 2, true);
  for (const bench::CompareFormat format :
       {bench::CompareFormat::kText, bench::CompareFormat::kMarkdown, bench::CompareFormat::kCsv}) {
    bench::writeComparison(nowhere, nowhere, comparison, format);
  }
  (void)bench::comparisonText(comparison);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Held for the whole run, so that each read does not set aside memory of its own.
  static const primesearch::measure::MemoryReserve reserve;
  static fuzz::MemoryFile file;
  file.hold(data, size);
  const measure::ReadReport read = measure::readReport(file.path());
  if (!read.report) {
    return 0;
  }
  compareAndPrint(realReport(), *read.report);
  compareAndPrint(*read.report, realReport());
  compareAndPrint(*read.report, *read.report);
  (void)bench::baselineProblem(*read.report, 300000, false);
  (void)bench::baselineProblem(*read.report, 300000, true);
  std::string problem;
  (void)measure::oneCoreRateFrom(file.path(), problem);
  return 0;
}
